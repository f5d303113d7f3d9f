// The JSON reading rules shared by every record, and the launcher's pretty form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zo_launcher/json.h"
#include "zo_launcher/records.h"

namespace qlm {
namespace {

// "ok", or the reader's error text, for a document read as an R.
template <class R>
std::string outcome(std::string_view document) {
  // The reader's result converts to true on success. Otherwise error() gives the full message,
  // including its "at line L column C" position.
  auto read = read_json_document<R>(document);
  return read ? std::string("ok") : read.error();
}

using Reader = std::string (*)(std::string_view);

// One table row. The what text labels a failure, read picks the record type, and expected is the
// whole outcome text compared exactly, position included.
struct Case {
  const char* what;
  Reader read;
  std::string_view document;
  std::string_view expected;
};

// Each constant is the address of one instance of outcome. This gives a plain function pointer of
// type Reader for each record type, so one table can mix record types.
constexpr Reader kManifest = &outcome<Manifest>;
constexpr Reader kAsset = &outcome<Asset>;
constexpr Reader kNewsItem = &outcome<NewsItem>;
constexpr Reader kNewsCache = &outcome<NewsCache>;
constexpr Reader kCachedNews = &outcome<CachedNews>;
constexpr Reader kEnvelope = &outcome<Envelope>;
constexpr Reader kFilesJson = &outcome<FilesJson>;
constexpr Reader kState = &outcome<InstalledState>;
constexpr Reader kSeen = &outcome<Seen>;

// In a Seen object, the value of published_unix starts at column 33.
#define SEEN_WITH(value) R"({"version":"v","published_unix":)" value "}"

const Case kCases[] = {
    // The document as a whole.
    {"empty document", kState, "", "EOF while parsing a value at line 1 column 0"},
    {"white space only", kState, " \n\t\r\n  ", "EOF while parsing a value at line 3 column 2"},
    {"byte-order mark", kState, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"white space around", kState, " \r\n\t{}\n\n ", "ok"},
    {"second document", kState, "{} {}", "trailing characters at line 1 column 4"},
    {"stray bracket", kState, "{}]", "trailing characters at line 1 column 3"},
    {"stray byte on a later line", kState, "{\n}\n x", "trailing characters at line 3 column 2"},
    {"form feed is not white space", kState, "\f{}", "expected value at line 1 column 1"},

    // A record must be an object or an array.
    {"integer for a record", kManifest, "5",
     "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
    {"string for a record", kAsset, R"( "x\ty")",
     R"(invalid type: string "x\ty", expected struct Asset at line 1 column 2)"},
    {"null for a record", kState, "null",
     "invalid type: null, expected struct InstalledState at line 1 column 1"},
    {"boolean for a record", kSeen, "false",
     "invalid type: boolean `false`, expected struct Seen at line 1 column 1"},
    {"fraction for a record", kNewsCache, "-1.5",
     "invalid type: floating point `-1.5`, expected struct NewsCache at line 1 column 1"},
    {"record inside a map", kState, R"({"highest_seen":{"game/stable":7}})",
     "invalid type: integer `7`, expected struct Seen at line 1 column 32"},

    // Keys: exact byte comparison; repeated declared keys refused at the key.
    {"repeated field", kManifest, R"({"schema":1,"schema":1})",
     "duplicate field `schema` at line 1 column 13"},
    {"repeated field after null", kManifest, R"({"build":null,"build":"x"})",
     "duplicate field `build` at line 1 column 15"},
    {"repeated field before a broken value", kSeen, R"({"version":"a","version":tru)",
     "duplicate field `version` at line 1 column 16"},
    {"repeated field on a later line", kManifest, "{\n  \"schema\": 1,\n  \"schema\": 2\n}",
     "duplicate field `schema` at line 3 column 3"},
    {"repeated field written with an escape", kSeen, R"({"version":"a","vers\u0069on":"b"})",
     "duplicate field `version` at line 1 column 16"},
    {"key differing in case only", kEnvelope,
     R"({"Schema":1,"kind":"game","channel":"stable","version":"1.0.0","published_unix":1})",
     "missing field `schema` at line 1 column 82"},
    {"unknown keys skipped, repeated, any depth", kSeen,
     R"({"x":1,"version":"v","x":{"y":[true,false,null,"s",-1.5e3,{"z":[[[]]]}]},)"
     R"("published_unix":2,"x":"again"})",
     "ok"},
    {"unknown key with a broken value", kSeen, R"({"version":"v","published_unix":1,"x":[1,2,}])",
     "expected value at line 1 column 44"},
    {"unknown key with a trailing comma", kSeen, R"({"version":"v","published_unix":1,"x":[1,]})",
     "trailing comma at line 1 column 42"},

    // Missing fields: the first missing in declared order, at the closing brace; an error
    // inside a value comes first.
    {"missing field", kAsset, R"({"url":"u","sha256":"x"})",
     "missing field `size` at line 1 column 24"},
    {"first missing field", kAsset, "{}", "missing field `url` at line 1 column 2"},
    {"value error before missing field", kAsset, R"({"size":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 9"},
    {"file list without files", kFilesJson, R"({"file":[]})",
     "missing field `files` at line 1 column 11"},
    {"news cache without items", kNewsCache, R"({"published_unix":3})",
     "missing field `items` at line 1 column 20"},
    {"empty news cache object", kNewsCache, "{}",
     "missing field `published_unix` at line 1 column 2"},
    {"seen without published_unix", kState, R"({"highest_seen":{"k":{"version":"1"}}})",
     "missing field `published_unix` at line 1 column 36"},

    // Integers.
    {"u64 zero", kSeen, SEEN_WITH("0"), "ok"},
    {"u64 largest", kSeen, SEEN_WITH("18446744073709551615"), "ok"},
    {"u64 one above", kSeen, SEEN_WITH("18446744073709551616"),
     "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 33"},
    {"negative integer", kSeen, SEEN_WITH("-1"),
     "invalid value: integer `-1`, expected u64 at line 1 column 33"},
    {"minus zero", kSeen, SEEN_WITH("-0"),
     "invalid type: floating point `-0`, expected u64 at line 1 column 33"},
    {"fraction", kSeen, SEEN_WITH("1.0"),
     "invalid type: floating point `1.0`, expected u64 at line 1 column 33"},
    {"exponent", kSeen, SEEN_WITH("1e0"),
     "invalid type: floating point `1e0`, expected u64 at line 1 column 33"},
    {"number in quotes", kSeen, SEEN_WITH("\"5\""),
     R"(invalid type: string "5", expected u64 at line 1 column 33)"},
    {"null integer", kSeen, SEEN_WITH("null"),
     "invalid type: null, expected u64 at line 1 column 33"},
    {"leading zero", kSeen, SEEN_WITH("01"), "invalid number at line 1 column 34"},
    {"lone minus", kSeen, SEEN_WITH("-"), "invalid number at line 1 column 34"},
    {"fraction without digits", kSeen, SEEN_WITH("1."), "invalid number at line 1 column 35"},
    {"plus sign", kSeen, SEEN_WITH("+1"), "expected value at line 1 column 33"},
    {"NaN", kSeen, SEEN_WITH("NaN"), "expected value at line 1 column 33"},
    {"u32 largest", kEnvelope,
     R"({"schema":4294967295,"kind":"","channel":"","version":"","published_unix":0})", "ok"},
    {"u32 one above", kEnvelope,
     R"({"schema":4294967296,"kind":"","channel":"","version":"","published_unix":0})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
    {"u32 beyond 64 bits", kEnvelope, R"({"schema":99999999999999999999})",
     "invalid type: floating point `99999999999999999999`, expected u32 at line 1 column 11"},
    {"optional u32 too large", kManifest, R"({"protocol":4294967296})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 13"},

    // Null and types of the other values.
    {"null text", kNewsItem, R"({"date":null})",
     "invalid type: null, expected a string at line 1 column 9"},
    {"null list", kManifest, R"({"news":null})",
     "invalid type: null, expected a sequence at line 1 column 9"},
    {"null map", kState, R"({"installed_sha256":null})",
     "invalid type: null, expected a map at line 1 column 21"},
    {"object for a text", kFilesJson, R"({"files":[{"path":{}}]})",
     "invalid type: map, expected a string at line 1 column 19"},
    {"array for a map", kState, R"({"highest_seen":[]})",
     "invalid type: sequence, expected a map at line 1 column 17"},
    {"number for a map value", kState, R"({"installed_sha256":{"1.0.0":5}})",
     "invalid type: integer `5`, expected a string at line 1 column 30"},

    // The array form.
    {"asset of three elements", kAsset, R"(["u",1,"h"])", "ok"},
    {"asset of two elements", kAsset, R"(["u",1])",
     "invalid length 2, expected struct Asset with 5 elements at line 1 column 7"},
    {"news item of two elements", kNewsItem, R"(["d","t"])", "ok"},
    {"cached news of two elements", kCachedNews, R"(["d","t"])",
     "invalid length 2, expected struct CachedNews with 3 elements at line 1 column 9"},
    {"cached news with null link", kCachedNews, R"(["d","t",null])", "ok"},
    {"file list of no elements", kFilesJson, "[ ]",
     "invalid length 0, expected struct FilesJson with 1 element at line 1 column 3"},
    {"seen of one element", kSeen, R"(["v"])",
     "invalid length 1, expected struct Seen with 2 elements at line 1 column 5"},
    {"seen of three elements", kSeen, R"(["v",1,2])", "trailing characters at line 1 column 8"},
    {"seen with a trailing comma", kSeen, R"(["v",1,])", "trailing comma at line 1 column 8"},
    {"envelope of four elements", kEnvelope, R"([1,"game","stable","1.0.0"])",
     "invalid length 4, expected struct Envelope with 5 elements at line 1 column 27"},
    {"manifest of three elements", kManifest, R"([1,"game","stable"])",
     "invalid length 3, expected struct Manifest with 11 elements at line 1 column 19"},
    {"manifest of ten elements", kManifest,
     R"([1,"game","stable","1.0.0",5,null,null,null,null,[]])",
     "invalid length 10, expected struct Manifest with 11 elements at line 1 column 52"},
    {"manifest of twelve elements", kManifest,
     R"([1,"game","stable","1.0.0",5,null,null,null,null,[],{},0])",
     "trailing characters at line 1 column 56"},
    {"manifest with null news", kManifest,
     R"([1,"game","stable","1.0.0",5,null,null,null,null,null,{}])",
     "invalid type: null, expected a sequence at line 1 column 50"},
    {"state of no elements", kState, "[]", "ok"},
    {"state of eight elements", kState, R"([null,null,null,{},{},null,null,null])",
     "trailing characters at line 1 column 33"},
    {"element separator missing", kSeen, R"(["v" 1])",
     "expected `,` or `]` at line 1 column 6"},
    {"array form ends early", kSeen, R"(["v",)", "EOF while parsing a list at line 1 column 5"},

    // Standard JSON only.
    {"trailing comma in an object", kSeen, R"({"version":"v","published_unix":1,})",
     "trailing comma at line 1 column 35"},
    {"trailing comma in a list", kFilesJson, R"({"files":[[ "p",1,"h"],]})",
     "trailing comma at line 1 column 24"},
    {"comment", kState, "{/* no */}", "key must be a string at line 1 column 2"},
    {"single quotes", kState, "{'current_version':'1'}",
     "key must be a string at line 1 column 2"},
    {"missing colon", kState, R"({"last_server" "x"})", "expected `:` at line 1 column 16"},
    {"member separator missing", kSeen, R"({"version":"v" "published_unix":1})",
     "expected `,` or `}` at line 1 column 16"},
    {"object not closed", kState, R"({"last_server":"x")",
     "EOF while parsing an object at line 1 column 18"},
    {"string not closed", kState, R"({"last_server":"x)",
     "EOF while parsing a string at line 1 column 17"},
    {"misspelt literal", kState, R"({"last_server":nul})", "expected value at line 1 column 19"},
    {"raw control character", kState, "{\"last_server\":\"a\tb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
    {"invalid UTF-8", kState, "{\"last_server\":\"a\xC3(\"}",
     "invalid UTF-8 in a string at line 1 column 18"},
    {"overlong UTF-8", kState, "{\"last_server\":\"\xC0\xAF\"}",
     "invalid UTF-8 in a string at line 1 column 17"},
    {"encoded surrogate", kState, "{\"last_server\":\"\xED\xA0\x80\"}",
     "invalid UTF-8 in a string at line 1 column 17"},
    {"invalid UTF-8 in a skipped key", kState, "{\"\xFF\":1}",
     "invalid UTF-8 in a string at line 1 column 3"},
    {"invalid escape", kState, R"({"last_server":"\x"})", "invalid escape at line 1 column 18"},
    {"short hex escape", kState, R"({"last_server":"\u12"})",
     "invalid escape at line 1 column 21"},
    {"lone leading surrogate", kState, R"({"last_server":"\ud800x"})",
     "lone leading surrogate in hex escape at line 1 column 17"},
    {"leading surrogate before a non-surrogate", kState, R"({"last_server":"\ud800\u0041"})",
     "lone leading surrogate in hex escape at line 1 column 23"},
    {"lone trailing surrogate", kState, R"({"last_server":"\uDC00"})",
     "lone trailing surrogate in hex escape at line 1 column 17"},
    {"surrogate pair", kState, R"({"last_server":"\ud83d\ude00"})", "ok"},
    {"raw non-ASCII text", kState, "{\"last_server\":\"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80\"}",
     "ok"},
    {"non-ASCII byte outside a string", kState, "{\xC3\xA9}",
     "key must be a string at line 1 column 2"},
};

// Three key rules follow from the table. A repeated field is reported at the start of the second
// key, for example column 13 in {"schema":1,"schema":1}. A missing field is reported at the
// closing brace, for example column 24 for the asset without size. A value error seen before the
// brace wins over a missing field.
TEST(JsonReader, FollowsTheReadingRules) {
  for (const Case& c : kCases) {
    // In the array form, a short array is reported as invalid length at its closing bracket, and
    // an extra element as trailing characters at that element. Some trailing fields may be left
    // off, since an Asset of 3 and a NewsItem of 2 are accepted. A CachedNews needs all 3, with
    // null allowed for the link.
    EXPECT_EQ(c.read(c.document), c.expected) << c.what;
  }
}

// The object lists the members in a scrambled order and repeats the "linux-x86_64" key. It adds a
// platform differing only in case, escapes inside the text, a null link, the largest u64 size, and
// an unknown "comment" member that must be skipped.
constexpr std::string_view kManifestObject = R"({
  "platforms": {
    "windows-x86_64": {"url": "https://h/w.zip", "size": 10, "sha256": "aa",
                       "files_url": "https://h/w.json", "files_sha256": "bb"},
    "Windows-x86_64": {"url": "https://h/W.zip", "size": 0, "sha256": "cc"},
    "linux-x86_64": {"url": "first", "size": 1, "sha256": "dd"},
    "linux-x86_64": {"url": "https://h/l.tar.gz", "size": 18446744073709551615, "sha256": "ee"}
  },
  "news": [{"date": "1 May", "text": "Caf\u00e9 \"open\"", "link": "https://h/n"},
           {"date": "2 May", "text": "two", "link": null}],
  "min_launcher": null,
  "protocol": 7,
  "build": "b1",
  "published_unix": 1700000000,
  "version": "1.2.3",
  "channel": "stable",
  "kind": "game",
  "schema": 1,
  "comment": {"any": ["thing", 1.5e-3, true]}
})";

// The record that both kManifestObject and the array form must produce. The escaped é appears as
// its UTF-8 bytes. The linux asset holds the second, later value. Fields given as null are left
// unset.
Manifest expected_manifest() {
  Manifest m;
  m.schema = 1;
  m.kind = "game";
  m.channel = "stable";
  m.version = "1.2.3";
  m.published_unix = 1700000000;
  m.build = "b1";
  m.protocol = 7;
  // The second item's null link reads as std::nullopt, not as an empty string.
  m.news = {{"1 May", "Caf\xC3\xA9 \"open\"", "https://h/n"}, {"2 May", "two", std::nullopt}};
  m.platforms["windows-x86_64"] = {"https://h/w.zip", 10, "aa", "https://h/w.json", "bb"};
  m.platforms["Windows-x86_64"] = {"https://h/W.zip", 0, "cc", std::nullopt, std::nullopt};
  m.platforms["linux-x86_64"] = {"https://h/l.tar.gz", UINT64_MAX, "ee", std::nullopt,
                                 std::nullopt};
  return m;
}

TEST(JsonReader, ReadsAManifestObjectInAnyMemberOrder) {
  auto read = read_json_document<Manifest>(kManifestObject);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, expected_manifest());
  // Platform names that differ in case are two keys, in byte order; the later duplicate wins.
  std::vector<std::string> keys;
  for (const auto& entry : read->platforms) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"Windows-x86_64", "linux-x86_64", "windows-x86_64"}));
}

// The positional order is schema, kind, channel, version, published_unix, build and protocol, then
// two nulls, news and platforms: 11 elements. Forms mix per value: one news item is an object, and
// the assets have 5, 3 and 4 elements, the last ending in null.
TEST(JsonReader, ReadsTheArrayFormLikeTheObjectForm) {
  auto from_array = read_json_document<Manifest>(
      R"([1, "game", "stable", "1.2.3", 1700000000, "b1", 7, null, null,)"
      R"( [["1 May", "Caf\u00e9 \"open\"", "https://h/n"], {"text": "two", "date": "2 May"}],)"
      R"( {"windows-x86_64": ["https://h/w.zip", 10, "aa", "https://h/w.json", "bb"],)"
      R"(  "Windows-x86_64": ["https://h/W.zip", 0, "cc"],)"
      R"(  "linux-x86_64": ["https://h/l.tar.gz", 18446744073709551615, "ee", null]}])");
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, expected_manifest());
}

// Manifest{2, "launcher", "", "", 0} sets only the first five fields. So null build and server
// must read as absent, and an empty platforms object must equal the default.
TEST(JsonReader, LeavesOptionalFieldsAbsentAndNewsEmpty) {
  auto read = read_json_document<Manifest>(
      R"({"schema":2,"kind":"launcher","channel":"","version":"","published_unix":0,)"
      R"("build":null,"server":null,"platforms":{}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Manifest{2, "launcher", "", "", 0}));

  auto empty_news = read_json_document<Manifest>(
      R"({"schema":2,"kind":"","channel":"","version":"","published_unix":0,"news":[],)"
      R"("server":"","platforms":{}})");
  ASSERT_TRUE(empty_news) << empty_news.error();
  EXPECT_TRUE(empty_news->news.empty());
  EXPECT_EQ(empty_news->server, std::optional<std::string>(""));  // empty is not absent
}

// The Envelope is read from the full manifest document and skips every member it does not declare.
// File entries mix the object and array forms. The JSON "\\" becomes the single backslash in
// "data\\x.pak".
TEST(JsonReader, ReadsEnvelopeAndFileListFromTheirDocuments) {
  auto envelope = read_json_document<Envelope>(kManifestObject);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(*envelope, (Envelope{1, "game", "stable", "1.2.3", 1700000000}));

  auto files = read_json_document<FilesJson>(
      R"({"files":[{"path":"zo_client.exe","size":0,"sha256":"ab"},["data\\x.pak",5,"cd"]]})");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->files, (std::vector<FileEntry>{{"zo_client.exe", 0, "ab"},
                                                  {"data\\x.pak", 5, "cd"}}));
}

TEST(JsonReader, UnescapesStrings) {
  auto read = read_json_document<NewsItem>(
      R"({"date":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00","text":""})");
  ASSERT_TRUE(read) << read.error();
  // The explicit length 18 is needed because of the embedded NUL. The count is 9 one-byte
  // characters, 2 bytes for é, 3 for the euro sign and 4 for the surrogate pair, so 9 + 2 + 3 + 4
  // = 18.
  EXPECT_EQ(read->date, std::string("\"\\/\b\f\n\r\t\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 18));
  EXPECT_EQ(read->text, "");
}

TEST(JsonReader, SkipsDeeplyNestedUnknownValues) {
  // Skipping an unknown value must cope with 100000 levels of nesting and still read the fields
  // that follow.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto read = read_json_document<Seen>(R"({"x":)" + deep + R"(,"version":"v","published_unix":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Seen{"v", 1}));

  std::string unclosed(1000, '[');
  auto broken = read_json_document<Seen>(R"({"x":)" + unclosed);
  // The prefix {"x": is 5 bytes and 1000 brackets follow. The last byte read is at column 5 + 1000
  // = 1005, which is where EOF is reported.
  EXPECT_EQ(broken.error(), "EOF while parsing a list at line 1 column 1005");
}

TEST(JsonReader, ShortensLongValuesInErrors) {
  std::string long_text(1000, 'a');
  auto read = read_json_document<Seen>("\"" + long_text + "\"");
  // A long value in an error keeps its first 64 characters followed by "...".
  EXPECT_EQ(read.error(), "invalid type: string \"" + std::string(64, 'a') +
                              "...\", expected struct Seen at line 1 column 1");
}

// ---- Pretty form -----------------------------------------------------------------------------

TEST(JsonWriter, WritesTheEmptyStateAsNineLines) {
  // Fields are written in declared order, two-space indented, with no trailing newline. Unset
  // optionals are written as null and empty maps as {}.
  EXPECT_EQ(write_pretty_json(InstalledState{}),
            "{\n"
            "  \"current_version\": null,\n"
            "  \"previous_version\": null,\n"
            "  \"installed_at_unix\": null,\n"
            "  \"installed_sha256\": {},\n"
            "  \"highest_seen\": {},\n"
            "  \"first_start_pending\": null,\n"
            "  \"last_server\": null\n"
            "}");
}

// The values are chosen to test ordering and edge cases. "0.10.0" sorts before "0.9.0" by bytes,
// and the u64 maximum must be written in full. installed_at_unix is zero but set, so it must be
// written as 0 rather than null.
InstalledState full_state() {
  InstalledState s;
  s.current_version = "0.10.0";
  s.previous_version = "0.9.0";
  s.installed_at_unix = 0;
  s.installed_sha256["0.9.0"] = std::string(64, 'a');
  s.installed_sha256["0.10.0"] = std::string(64, 'b');
  s.highest_seen["launcher/stable"] = {"1.0.0", 18446744073709551615u};
  s.highest_seen["game/stable"] = {"0.10.0", 1700000000};
  s.first_start_pending = "0.10.0";
  s.last_server = "eu.example:4000";
  return s;
}

TEST(JsonWriter, WritesAFullStateByteForByte) {
  std::string a(64, 'a');
  std::string b(64, 'b');
  // Map keys come out in byte order, not version order. '1' < '9' puts "0.10.0" first, and
  // "game/stable" comes before "launcher/stable".
  EXPECT_EQ(write_pretty_json(full_state()),
            "{\n"
            "  \"current_version\": \"0.10.0\",\n"
            "  \"previous_version\": \"0.9.0\",\n"
            "  \"installed_at_unix\": 0,\n"
            "  \"installed_sha256\": {\n"
            "    \"0.10.0\": \"" + b + "\",\n"
            "    \"0.9.0\": \"" + a + "\"\n"
            "  },\n"
            "  \"highest_seen\": {\n"
            "    \"game/stable\": {\n"
            "      \"version\": \"0.10.0\",\n"
            "      \"published_unix\": 1700000000\n"
            "    },\n"
            "    \"launcher/stable\": {\n"
            "      \"version\": \"1.0.0\",\n"
            "      \"published_unix\": 18446744073709551615\n"
            "    }\n"
            "  },\n"
            "  \"first_start_pending\": \"0.10.0\",\n"
            "  \"last_server\": \"eu.example:4000\"\n"
            "}");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
  InstalledState s;
  // The 16 bytes are 10 single-byte characters, '/', 2 bytes for é and 3 for the ellipsis, so 10 +
  // 1 + 2 + 3 = 16.
  s.last_server = std::string("\"\\\t\x01\b\f\n\r\x1f\x7f/\xC3\xA9\xE2\x80\xA6", 16);
  std::string text = write_pretty_json(s);
  EXPECT_NE(text.find("\"last_server\": \"\\\"\\\\\\t\\u0001\\b\\f\\n\\r\\u001f\x7f/\xC3\xA9"
                      "\xE2\x80\xA6\"\n}"),
            std::string::npos)
      << text;
  // Reading the written text back must restore the same string, so the escapes chosen by the
  // writer are ones the reader accepts.
  auto back = read_json_document<InstalledState>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(JsonWriter, WritesTheNewsCache) {
  NewsCache empty;
  // An empty cache still writes items as [], and the text reads back to an equal record.
  EXPECT_EQ(write_pretty_json(empty), "{\n  \"published_unix\": 0,\n  \"items\": []\n}");
  auto empty_back = read_json_document<NewsCache>(write_pretty_json(empty));
  ASSERT_TRUE(empty_back) << empty_back.error();
  EXPECT_EQ(*empty_back, empty);

  NewsCache cache{1700000000, {{"1 May", "one", "https://h/1"}, {"2 May", "two", std::nullopt}}};
  std::string text = write_pretty_json(cache);
  EXPECT_EQ(text,
            "{\n"
            "  \"published_unix\": 1700000000,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"date\": \"1 May\",\n"
            "      \"text\": \"one\",\n"
            "      \"link\": \"https://h/1\"\n"
            "    },\n"
            "    {\n"
            "      \"date\": \"2 May\",\n"
            "      \"text\": \"two\",\n"
            "      \"link\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // Reading back the pretty text must restore both items, including the null link.
  auto back = read_json_document<NewsCache>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, cache);
}

TEST(JsonWriter, RoundTripsAndRepeatsExactly) {
  InstalledState s = full_state();
  std::string text = write_pretty_json(s);
  auto back = read_json_document<InstalledState>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Writing the read-back record must reproduce the first text exactly, so the output does not
  // depend on the record's history.
  EXPECT_EQ(write_pretty_json(*back), text);
}

// ---- Copies --------------------------------------------------------------------------------

TEST(Records, CopyManifestIsDeepAndEqual) {
  // Each change to the copy must leave the original unchanged: a map entry's field, a news item's
  // text, and an optional reset. copy_asset must equal its source.
  Manifest original = expected_manifest();
  Manifest copy = copy_manifest(original);
  EXPECT_EQ(copy, original);
  copy.platforms["windows-x86_64"].url = "changed";
  copy.news[0].text = "changed";
  copy.build.reset();
  EXPECT_EQ(original, expected_manifest());
  EXPECT_EQ(copy_asset(original.platforms.at("windows-x86_64")),
            original.platforms.at("windows-x86_64"));
}

TEST(Records, CachedNewsFromItemsKeepsOrderAndLinks) {
  // An empty input gives an empty list. Items keep their order, and links stay present, absent or
  // empty exactly as given.
  EXPECT_TRUE(cached_news_from_items({}).empty());
  std::vector<NewsItem> items{{"d1", "t1", "l1"}, {"d2", "t2", std::nullopt}, {"", "", ""}};
  EXPECT_EQ(cached_news_from_items(items),
            (std::vector<CachedNews>{{"d1", "t1", "l1"}, {"d2", "t2", std::nullopt}, {"", "", ""}}));
}

// ---- Robustness ----------------------------------------------------------------------------

// Reads damaged copies of valid documents: the reader must never crash, and whatever it accepts
// must write and read back to the same record.
TEST(JsonReader, SurvivesDamagedDocuments) {
  // Three seeds are valid documents for the records read below. The fourth is not any record but
  // adds nesting, escapes, null and numbers for the edits to work on.
  const std::string seeds[] = {
      std::string(kManifestObject),
      write_pretty_json(full_state()),
      write_pretty_json(NewsCache{1, {{"d", "t\u00e9", std::nullopt}, {"d", "", "l"}}}),
      R"([["a", null, 1, {"k": "v"}, {"g/s": ["v", 2]}], "\ud83d\ude00\u0000", -0.5e+7])",
  };
  // The bytes used for replacing and inserting: JSON syntax characters, digits, letters from the
  // literals, and some non-ASCII bytes.
  const char kSpice[] = "{}[],:\"\\ntfu0123456789-+.eE \xC3\xA9\xED\xF0\x80\xFF";
  // A fixed seed makes every run apply the same edits, so a failing document can be reproduced.
  std::uint64_t rng = 0x9E3779B97F4A7C15u;
  // An xorshift step. It returns a value in [0, bound), and bound must be nonzero.
  auto next = [&](std::uint64_t bound) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng % bound;
  };
  int accepted = 0;
  // Each round picks a seed and applies 1 to 4 edits. An edit replaces one byte, erases 1 to 8
  // bytes, or inserts one byte. Edits stop early if the document becomes empty.
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[next(std::size(seeds))];
    for (std::uint64_t edits = 1 + next(4); edits > 0 && !doc.empty(); --edits) {
      std::size_t at = next(doc.size());
      switch (next(3)) {
        // sizeof kSpice - 1 leaves out the terminating NUL of the literal.
        case 0: doc[at] = kSpice[next(sizeof kSpice - 1)]; break;
        case 1: doc.erase(at, 1 + next(8)); break;
        default: doc.insert(at, 1, kSpice[next(sizeof kSpice - 1)]); break;
      }
    }
    // A document that is accepted must write and read back to an equal record. A rejected one must
    // still carry a position in its error text.
    auto state = read_json_document<InstalledState>(doc);
    if (state) {
      ++accepted;
      auto back = read_json_document<InstalledState>(write_pretty_json(*state));
      ASSERT_TRUE(back) << doc;
      EXPECT_EQ(*back, *state) << doc;
    } else {
      EXPECT_NE(state.error().find(" at line "), std::string::npos) << state.error();
    }
    // The news cache gets the same round-trip check. Manifest and FilesJson are read only to check
    // that reading never crashes.
    auto cache = read_json_document<NewsCache>(doc);
    if (cache) {
      auto back = read_json_document<NewsCache>(write_pretty_json(*cache));
      ASSERT_TRUE(back) << doc;
      EXPECT_EQ(*back, *cache) << doc;
    }
    (void)read_json_document<Manifest>(doc);
    (void)read_json_document<FilesJson>(doc);
  }
  // At least one damaged document must be accepted, so the round-trip branch actually runs.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qlm
