// Signed update lists: addresses, the signature check against the release keys, the signed
// header, the fetch of both files from nginx and the one retry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/fetch.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An update list with the given header members (and a platform, to look like a real one).
std::string list_json(std::string_view kind, std::string_view channel, std::string_view version,
                      std::uint64_t published, std::string_view extra = "") {
  // The doubled braces are literal braces for fmt. `extra` lands right after "published_unix": N,
  // and before "platforms", so a non-empty `extra` must bring its own trailing comma.
  return fmt::format(R"({{"schema": 1, "kind": "{}", "channel": "{}", "version": "{}",
  "published_unix": {},{} "platforms": {{}}}})",
                     kind, channel, version, published, extra);
}

std::string game_comment(std::string_view version, std::uint64_t published) {
  return signed_comment("game", "stable", version, published);
}

// Signs `document` with the real minisign tool and test key `number`.
std::string tool_signature(std::string_view document, int number, std::string_view comment) {
  // The signature is returned as text, so the temporary directory can go away when this returns.
  test::TempDir dir;
  test::write_file(dir.path() / "list.json", document);
  return test::sign_file(dir.path() / "list.json", number, comment);
}

// Reduces a verification to one string: "verified" on success, otherwise the error's text. This
// lets the cases compare outcomes with plain EXPECT_EQ.
std::string verify_error(std::string_view document, std::string_view signature,
                         FeedKind kind = FeedKind::Game, std::string_view channel = "stable") {
  auto keys = test::release_keys();
  auto result = verify_signed_document(document, signature, kind, channel, keys);
  if (result) return "verified";
  return result.error().text();
}

TEST(FeedAddresses, TrailingSlashesOfTheBaseAreRemoved) {
  for (std::string_view base :
       {"https://feed.example", "https://feed.example/", "https://feed.example///"}) {
    EXPECT_EQ(manifest_url(base, "stable", FeedKind::Game),
              "https://feed.example/stable/game.json");
    EXPECT_EQ(signature_url(base, "stable", FeedKind::Launcher),
              "https://feed.example/stable/launcher.json.minisig");
  }
  EXPECT_EQ(manifest_url("https://feed.example/base/", "beta", FeedKind::Launcher),
            "https://feed.example/base/beta/launcher.json");
  // The signed comment is "qlm", then kind, channel, version and publish time, separated by single
  // spaces.
  EXPECT_EQ(signed_comment("launcher", "stable", "1.2.3-rc.1", 1700000000),
            "qlm launcher stable 1.2.3-rc.1 1700000000");
}

TEST(VerifySignedDocument, AcceptsListsSignedByEitherReleaseKey) {
  std::string doc = list_json("game", "stable", "1.0.0", 1700000000);
  for (int key : {1, 2}) {
    auto keys = test::release_keys();
    auto envelope =
        verify_signed_document(doc, tool_signature(doc, key, game_comment("1.0.0", 1700000000)),
                               FeedKind::Game, "stable", keys);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    // The envelope carries schema, kind, channel, version and publish time, read from the list's
    // header.
    EXPECT_EQ(*envelope, (Envelope{1, "game", "stable", "1.0.0", 1700000000}));
  }
}

TEST(VerifySignedDocument, RefusesWhatNoReleaseKeyAccepts) {
  std::string doc = list_json("game", "stable", "1.0.0", 1700000000);
  std::string comment = game_comment("1.0.0", 1700000000);
  test::SigningKey key1 = test::load_signing_key(1);
  test::SigningKey key3 = test::load_signing_key(3);
  // The forged key keeps key3's secret but carries key1's id. A check that matched on the id alone
  // would accept it.
  test::SigningKey forged = key3;
  forged.key_id = key1.key_id;  // claims to be key1
  struct Case {
    const char* what;
    std::string signature;
  } cases[] = {
      {"a key that is not a release key", tool_signature(doc, 3, comment)},
      {"a fresh key", test::sodium_signature(doc, test::generate_signing_key(), comment)},
      {"a forged key id", test::sodium_signature(doc, forged, comment)},
      {"a legacy signature", test::sodium_signature(doc, key1, comment, {.legacy = true})},
      {"a broken global signature",
       test::sodium_signature(doc, key1, comment, {.break_global = true})},
      {"a global signature over another comment",
       test::sodium_signature(doc, key1, comment, {.signed_comment_override = "qlm other"})},
      {"a signature of other bytes", tool_signature(doc + " ", 1, comment)},
  };
  for (const auto& c : cases) {
    // Every case yields the same error text: a wrong key, a legacy form, a broken global signature
    // or changed bytes all count as a failed verification.
    EXPECT_EQ(verify_error(doc, c.signature), "signature does not verify") << c.what;
  }
  // The same libsodium signature with the right options verifies: the cases above fail for
  // their one difference only.
  EXPECT_EQ(verify_error(doc, test::sodium_signature(doc, key1, comment)), "verified");
}

TEST(VerifySignedDocument, LegacySignatureByTheToolIsRefused) {
  std::string doc = list_json("game", "stable", "1.0.0", 1700000000);
  test::TempDir dir;
  test::write_file(dir.path() / "list.json", doc);
  auto run = test::run_program(
      {"/usr/bin/minisign", "-S", "-l", "-s", test::key_path(1, ".sec").string(), "-m",
       (dir.path() / "list.json").string(), "-t", game_comment("1.0.0", 1700000000)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string signature = test::read_file(dir.path() / "list.json.minisig");
  // The tool's legacy output (-l) must still be a text signature file. Its refusal therefore comes
  // from the legacy form, not from an unreadable file.
  ASSERT_NE(signature.find('\n'), std::string::npos);
  EXPECT_EQ(verify_error(doc, signature), "signature does not verify");
}

// Each limit is checked before anything else is read. The byte count in the message is the limit
// plus one. With an empty key list, even the unreadable "x" yields "no release key", so the key
// check also comes before the signature is parsed.
TEST(VerifySignedDocument, LimitsComeBeforeTheSignatureIsRead) {
  std::string big(kManifestLimit + 1, ' ');
  EXPECT_EQ(verify_error(big, "not a signature"), "manifest is too large (1048577 bytes)");
  std::string doc = list_json("game", "stable", "1.0.0", 1);
  EXPECT_EQ(verify_error(doc, std::string(kSignatureLimit + 1, 'x')),
            "signature is too large (4097 bytes)");
  auto none = verify_signed_document(doc, "x", FeedKind::Game, "stable", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "this launcher has no release key");
}

TEST(VerifySignedDocument, ExactLimitsPass) {
  std::string doc = list_json("game", "stable", "1.0.0", 1700000000);
  // The list is padded to exactly kManifestLimit, and the signature is made over the padded bytes,
  // so both limits are met with nothing to spare.
  doc.resize(kManifestLimit, ' ');  // white space may follow the document
  std::string signature = tool_signature(doc, 1, game_comment("1.0.0", 1700000000));
  // Blank lines are prepended until the signature is exactly kSignatureLimit bytes long.
  signature =
      std::string(kSignatureLimit - signature.size(), '\n') + signature;  // blank lines first
  ASSERT_EQ(signature.size(), kSignatureLimit);
  EXPECT_EQ(verify_error(doc, signature), "verified");
}

TEST(VerifySignedDocument, SignatureTextForms) {
  std::string doc = list_json("game", "stable", "1.0.0", 1700000000);
  std::string good = tool_signature(doc, 1, game_comment("1.0.0", 1700000000));
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string crlf;
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string broken_signature_line = good;
  // Puts a '!' into the base64 of the signature line, just after the first line feed, so that line
  // no longer decodes.
  broken_signature_line[good.find('\n') + 6] = '!';
  // The leading white space includes U+3000, a non-ASCII space, and the signature is still
  // accepted.
  EXPECT_EQ(verify_error(doc, " \t\n\u3000\n" + good), "verified");  // leading white space
  EXPECT_EQ(verify_error(doc, crlf), "verified");
  EXPECT_EQ(verify_error(doc, good.substr(0, good.size() - 1)), "verified");  // no final line feed
  // These are refused as unreadable: a changed or miscapitalised "trusted comment: " label, a text
  // cut off before that label, an empty text, a broken signature line, and extra text after the
  // last line.
  for (const std::string& bad : {replace("\ntrusted comment: ", "\ntrusted: "),
                                 replace("\ntrusted comment: ", "\nTrusted comment: "),
                                 good.substr(0, good.find("trusted comment")), std::string(""),
                                 broken_signature_line, good + "more text\n"}) {
    EXPECT_TRUE(verify_error(doc, bad).starts_with("unreadable signature: ")) << bad;
  }
}

// The expected comment is built from the feed that was asked for and the list's own version and
// time. A comment naming any other channel, version or time fails with both comments in the
// message.
TEST(VerifySignedDocument, SignedHeaderMustMatchTheFeedAskedFor) {
  // Signed for the beta channel, with a correct comment for beta: the comment is wrong for
  // stable, and that is the error (not "another feed").
  std::string beta = list_json("game", "beta", "1.0.0", 1700000000);
  EXPECT_EQ(
      verify_error(beta,
                   tool_signature(beta, 1, signed_comment("game", "beta", "1.0.0", 1700000000))),
      "signed comment qlm game beta 1.0.0 1700000000 is not qlm game stable 1.0.0 1700000000");
  // The comment matches the game feed of stable, but the list says it is the launcher's.
  std::string launcher = list_json("launcher", "stable", "1.0.0", 1700000000);
  // The comment matches what the stable game feed expects, so the comment check passes. The list's
  // own kind then fails the feed check.
  EXPECT_EQ(verify_error(launcher, tool_signature(launcher, 1, game_comment("1.0.0", 1700000000))),
            "manifest is for another feed: kind launcher channel stable");
  // A comment with another version or time.
  std::string doc = list_json("game", "stable", "1.0.0", 1700000000);
  EXPECT_EQ(
      verify_error(doc, tool_signature(doc, 2, game_comment("0.9.0", 1700000000))),
      "signed comment qlm game stable 0.9.0 1700000000 is not qlm game stable 1.0.0 1700000000");
}

TEST(VerifySignedDocument, HeaderThatIsNotAnEnvelope) {
  std::string no_version =
      R"({"schema": 1, "kind": "game", "channel": "stable", "published_unix": 5})";
  std::string big_schema =
      R"({"schema": 4294967296, "kind": "game", "channel": "stable", "version": "1.0.0", "published_unix": 5})";
  for (const std::string& doc :
       {no_version, big_schema, std::string("[1, 2]"), std::string("not json")}) {
    // The test compares against the reader's own error text, so it does not hard-code the JSON
    // parser's messages.
    auto reader = read_json_document<Envelope>(doc);
    ASSERT_FALSE(reader.has_value());
    // The header is read before the comment is compared. Here even a matching signature cannot get
    // past an invalid envelope, such as a missing version, a schema above 32 bits, an array, or
    // text that is not JSON.
    EXPECT_EQ(verify_error(doc, tool_signature(doc, 1, game_comment("1.0.0", 5))),
              "manifest is not valid: " + reader.error());
  }
  // Members other than the header are not looked at here.
  std::string no_platforms =
      R"({"schema": 1, "kind": "game", "channel": "stable", "version": "1.0.0", "published_unix": 5})";
  EXPECT_EQ(verify_error(no_platforms, tool_signature(no_platforms, 1, game_comment("1.0.0", 5))),
            "verified");
}

// Only a failed signature or a comment mismatch is retryable, since both can come from a feed
// caught in the middle of an update. Size, key, parse and feed errors are final.
TEST(VerifyError, OnlySignatureAndCommentFailuresAreRetried) {
  EXPECT_TRUE(VerifyError{VerifyError::DoesNotVerify{}}.retryable());
  EXPECT_TRUE((VerifyError{VerifyError::SignedCommentMismatch{"a", "b"}}.retryable()));
  EXPECT_FALSE(VerifyError{VerifyError::NoReleaseKey{}}.retryable());
  EXPECT_FALSE((VerifyError{VerifyError::TooLarge{"manifest", 1}}.retryable()));
  EXPECT_FALSE((VerifyError{VerifyError::UnreadableSignature{"x"}}.retryable()));
  EXPECT_FALSE((VerifyError{VerifyError::InvalidManifest{"x"}}.retryable()));
  EXPECT_FALSE((VerifyError{VerifyError::OtherFeed{"x"}}.retryable()));
}

// ---------------------------------------------------------------------------------------------
// Fetching from a real feed.

class SignedFeedTest : public ::testing::Test {
 protected:
  fs::path list_path() const { return root_.path() / "stable" / "game.json"; }
  fs::path signature_path() const { return root_.path() / "stable" / "game.json.minisig"; }

  // Publishes a list signed by the tool with key1 and the right comment.
  void publish(std::string_view version = "1.0.0", std::uint64_t published = 1700000000) {
    test::write_file(list_path(), list_json("game", "stable", version, published));
    test::sign_file(list_path(), 1, game_comment(version, published));
  }

  // Requests of `path` in the access log. nginx writes a line just after the answer has left,
  // so wait a little for the `expected` count to show.
  // Puts new content in place in one step, as a feed update would.
  static void replace_file(const fs::path& path, std::string_view content) {
    // Writing to a sibling file and renaming it swaps the content in one step. The server then
    // never serves a half-written signature.
    fs::path temporary = path.string() + ".new";
    test::write_file(temporary, content);
    fs::rename(temporary, path);
  }

  // Reads the access log up to 100 times, 10 ms apart, or about one second in all. It stops early
  // once `expected` is reached and otherwise returns the last count. The space after the path
  // keeps "/stable/game.json" from also counting "/stable/game.json.minisig".
  int requests_for(std::string_view path, int expected) const {
    int count = 0;
    for (int i = 0; i < 100; ++i) {
      std::string log = server_.access_log();
      count = 0;
      std::string needle = fmt::format("GET {} ", path);
      // Moving `pos` one past each hit means every request line is counted once.
      for (std::size_t pos = 0; (pos = log.find(needle, pos)) != std::string::npos; ++pos) ++count;
      if (count >= expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return count;
  }

  std::expected<SignedDocument, FetchError> fetch() {
    // The base gets an extra "/" so the fetch also goes through the trailing-slash handling.
    // fetch_retry passes the bare base.
    return fetch_signed_document(*client_, server_.base_url() + "/", "stable", FeedKind::Game,
                                 keys_);
  }
  Result<SignedDocument> fetch_retry(std::chrono::milliseconds pause) {
    return fetch_with_retry(*client_, server_.base_url(), "stable", FeedKind::Game, keys_, pause);
  }

  test::TempDir root_;
  // The server serves root_, and members are built in declaration order. root_ must therefore stay
  // declared before server_.
  test::HttpsServer server_{root_.path()};
  std::unique_ptr<platform::HttpClient> client_ = test::make_test_client();
  std::vector<platform::MinisignPublicKey> keys_ = test::release_keys();
};

TEST_F(SignedFeedTest, FetchesAndVerifiesBothFiles) {
  publish("1.2.0", 1700000123);
  auto doc = fetch();
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  EXPECT_EQ(doc->bytes, test::read_file(list_path()));
  EXPECT_EQ(doc->envelope.version, "1.2.0");
  EXPECT_EQ(doc->envelope.published_unix, 1700000123u);
}

TEST_F(SignedFeedTest, FetchFailuresAreNotRetried) {
  // No list at all.
  auto missing = fetch();
  ASSERT_FALSE(missing.has_value());
  // A fetch error names the full address and the server's status line. A 404 is not retried.
  EXPECT_EQ(missing.error().text,
            server_.url("/stable/game.json") + ": server answered 404 Not Found");
  EXPECT_FALSE(missing.error().retry);

  // A signature over the limit is refused by the fetch.
  publish();
  std::string signature = test::read_file(signature_path());
  // The padding makes the file exactly one byte over kSignatureLimit. The fetch reports the
  // address and the limit rather than a verification error.
  test::write_file(signature_path(),
                   std::string(kSignatureLimit + 1 - signature.size(), '\n') + signature);
  auto big = fetch();
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text, server_.url("/stable/game.json.minisig") + ": more than 4096 bytes");

  // A signature that is not UTF-8.
  test::write_file(signature_path(), "untrusted comment: \xff\xfe\n");
  auto binary = fetch();
  ASSERT_FALSE(binary.has_value());
  // This message has no address, unlike the transfer errors above.
  EXPECT_EQ(binary.error().text, "signature is not text");
  EXPECT_FALSE(binary.error().retry);

  // A list over the limit.
  test::write_file(list_path(), std::string(kManifestLimit + 1, ' '));
  auto too_long = fetch();
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text, server_.url("/stable/game.json") + ": more than 1048576 bytes");
}

TEST_F(SignedFeedTest, NonRetryableFailureReturnsAtOnce) {
  publish();
  test::write_file(signature_path(), "garbage\n");
  auto started = std::chrono::steady_clock::now();
  auto doc = fetch_retry(5s);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().starts_with("unreadable signature: ")) << doc.error();
  // With a 5 s pause, finishing in under 2 s shows that the pause never ran.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // A single list request confirms that there was no second attempt.
  EXPECT_EQ(requests_for("/stable/game.json", 1), 1);
}

TEST_F(SignedFeedTest, RetryAfterThePauseSeesTheFixedFeed) {
  // The feed is caught in the middle of an update: the new list is there, its signature is
  // still the old one. During the pause the new signature arrives.
  publish("1.0.0", 1700000000);
  std::string old_signature = test::read_file(signature_path());
  publish("1.1.0", 1700000500);
  std::string new_signature = test::read_file(signature_path());
  // The list is now 1.1.0, while its signature still covers the 1.0.0 bytes. The first attempt
  // therefore fails with a retryable "does not verify".
  test::write_file(signature_path(), old_signature);
  std::thread fixer([&] {
    (void)requests_for("/stable/game.json.minisig", 1);  // after the first attempt
    replace_file(signature_path(), new_signature);
  });
  auto started = std::chrono::steady_clock::now();
  auto doc = fetch_retry(600ms);
  auto took = std::chrono::steady_clock::now() - started;
  fixer.join();
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->envelope.version, "1.1.0");
  // The run took at least the pause, and each file was requested twice: once per attempt.
  EXPECT_GE(took, 600ms);
  EXPECT_EQ(requests_for("/stable/game.json", 2), 2);
  EXPECT_EQ(requests_for("/stable/game.json.minisig", 2), 2);
}

TEST_F(SignedFeedTest, SecondFailureIsReportedWithTheFirst) {
  // First attempt: a legacy signature; during the pause the feed changes to a list whose
  // comment names another version.
  std::string doc = list_json("game", "stable", "1.0.0", 1700000000);
  test::write_file(list_path(), doc);
  test::write_file(signature_path(),
                   test::sodium_signature(doc, test::load_signing_key(1),
                                          game_comment("1.0.0", 1700000000), {.legacy = true}));
  // Key2 signs the same bytes under a comment naming 1.0.1. The second attempt then verifies the
  // signature but fails the comment check.
  std::string changed = tool_signature(doc, 2, game_comment("1.0.1", 1700000000));
  std::thread changer([&] {
    (void)requests_for("/stable/game.json.minisig", 1);
    replace_file(signature_path(), changed);
  });
  auto started = std::chrono::steady_clock::now();
  auto result = fetch_retry(500ms);
  auto took = std::chrono::steady_clock::now() - started;
  changer.join();
  ASSERT_FALSE(result.has_value());
  // The final error is the second failure's text, followed by " (after a retry; first: ", the
  // first failure's text and ")".
  EXPECT_EQ(result.error(),
            "signed comment qlm game stable 1.0.1 1700000000 is not qlm game stable 1.0.0 "
            "1700000000 (after a retry; first: signature does not verify)");
  EXPECT_GE(took, 500ms);
  EXPECT_EQ(requests_for("/stable/game.json", 2), 2);
}

TEST_F(SignedFeedTest, RetryThatFailsOtherwiseStillNamesBoth) {
  publish();
  // Key3 is not a release key, so the first attempt fails as "does not verify" and is retried.
  test::write_file(signature_path(), tool_signature(test::read_file(list_path()), 3,
                                                    game_comment("1.0.0", 1700000000)));
  std::thread breaker([&] {
    (void)requests_for("/stable/game.json.minisig", 1);
    // Removing the list during the pause makes the second attempt fail as a fetch, with a 404. The
    // first failure is still named in the message.
    fs::remove(list_path());
  });
  auto result = fetch_retry(500ms);
  breaker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), server_.url("/stable/game.json") +
                                ": server answered 404 Not Found (after a retry; first: "
                                "signature does not verify)");
}

}  // namespace
}  // namespace qlm
