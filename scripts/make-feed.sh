#!/usr/bin/env bash
# Publishes one release into an update-feed folder, the way the publisher lays a feed out:
#
#   make-feed.sh game FEED --base URL --key KEY.sec --version V --client PROGRAM [options]
#   make-feed.sh launcher FEED --base URL --key KEY.sec --version V --file PROGRAM [options]
#
# game: a zip (or tar.gz) archive holding the client PROGRAM under its client name (plus a small
# data file, and "zo_client.mode" with --client-mode), the version's file list, and the signed
# list FEED/{channel}/game.json with its minisign signature "game.json.minisig".
# launcher: the launcher PROGRAM as a bare executable (or a tar.gz holding it under --exe-name),
# and the signed list FEED/{channel}/launcher.json.
#
# Options: --published UNIX (default: now), --channel NAME (stable), --platform NAME
# (linux-x86_64), --archive zip|tar.gz|bare, --min-launcher V, --server HOST:PORT,
# --news "DATE|TEXT|LINK" (repeatable; LINK may be empty), --client-mode MODE, --exe-name NAME,
# --corrupt (the archive served differs from the digest in the list, as a damaged mirror would).
# Signatures are made by the real minisign tool with the trusted comment
# "qlm {kind} {channel} {version} {published_unix}"; the key must have no password.
set -euo pipefail

usage() { sed -n '2,20p' "$0" >&2; exit 2; }
[ $# -ge 2 ] || usage
kind=$1 feed=$2
shift 2
case $kind in game|launcher) ;; *) usage ;; esac

base= key= version= program= published=$(date +%s) channel=stable platform=linux-x86_64
archive= min_launcher= server= client_mode= exe_name=Quellmoor corrupt=0
news=()
while [ $# -gt 0 ]; do
  case $1 in
    --base) base=${2%/}; shift ;;
    --key) key=$2; shift ;;
    --version) version=$2; shift ;;
    --client|--file) program=$2; shift ;;
    --published) published=$2; shift ;;
    --channel) channel=$2; shift ;;
    --platform) platform=$2; shift ;;
    --archive) archive=$2; shift ;;
    --min-launcher) min_launcher=$2; shift ;;
    --server) server=$2; shift ;;
    --news) news+=("$2"); shift ;;
    --client-mode) client_mode=$2; shift ;;
    --exe-name) exe_name=$2; shift ;;
    --corrupt) corrupt=1 ;;
    *) echo "make-feed.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done
[ -n "$base" ] && [ -n "$key" ] && [ -n "$version" ] && [ -n "$program" ] || usage
[ -f "$program" ] || { echo "make-feed.sh: no such file: $program" >&2; exit 1; }
mkdir -p "$feed/$channel"
feed=$(cd "$feed" && pwd)

json_string() {  # a JSON string literal of $1
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}
sha256_of() { sha256sum "$1" | cut -d' ' -f1; }
size_of() { stat -c %s "$1"; }

# The optional members of a list, each line ending in a comma.
optional_members() {
  [ -n "$min_launcher" ] && printf '  "min_launcher": %s,\n' "$(json_string "$min_launcher")"
  [ -n "$server" ] && printf '  "server": %s,\n' "$(json_string "$server")"
  if [ ${#news[@]} -gt 0 ]; then
    printf '  "news": [\n'
    local i=0 item date text link
    for item in "${news[@]}"; do
      IFS='|' read -r date text link <<< "$item"
      [ $i -gt 0 ] && printf ',\n'
      printf '    {"date": %s, "text": %s' "$(json_string "$date")" "$(json_string "$text")"
      [ -n "$link" ] && printf ', "link": %s' "$(json_string "$link")"
      printf '}'
      i=$((i + 1))
    done
    printf '\n  ],\n'
  fi
  return 0
}

# Writes and signs FEED/{channel}/{kind}.json; $1 holds the platform's asset members.
write_list() {
  local list="$feed/$channel/$kind.json"
  {
    printf '{\n  "schema": 1,\n  "kind": "%s",\n  "channel": %s,\n' "$kind" "$(json_string "$channel")"
    printf '  "version": %s,\n  "published_unix": %s,\n' "$(json_string "$version")" "$published"
    optional_members
    printf '  "platforms": {\n    %s: {\n%s\n    }\n  }\n}\n' "$(json_string "$platform")" "$1"
  } > "$list.tmp"
  mv "$list.tmp" "$list"
  minisign -S -s "$key" -m "$list" -x "$list.minisig" \
    -c "signature of the $kind list $version" -t "qlm $kind $channel $version $published" >/dev/null
}

corrupt_file() {  # changes one byte in the middle, keeping the size
  local size offset
  size=$(size_of "$1")
  offset=$((size / 2))
  printf '\x00' | dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
  [ "$(sha256_of "$1")" != "$2" ] || printf '\x01' | dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

if [ "$kind" = game ]; then
  [ -n "$archive" ] || archive=zip
  case $platform in windows*) client=zo_client.exe ;; *) client=zo_client ;; esac
  rel="files/game/$version"
  out="$feed/$rel"
  rm -rf "$out"
  mkdir -p "$out"
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  install -m 0755 "$program" "$stage/$client"
  mkdir -p "$stage/data"
  printf 'Quellmoor %s game data\n' "$version" > "$stage/data/readme.txt"
  [ -n "$client_mode" ] && printf '%s\n' "$client_mode" > "$stage/zo_client.mode"

  # The file list: every file of the version with its size and digest.
  files=()
  while IFS= read -r f; do
    files+=("$(printf '    {"path": %s, "size": %s, "sha256": "%s"}' \
      "$(json_string "$f")" "$(size_of "$stage/$f")" "$(sha256_of "$stage/$f")")")
  done < <(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  { printf '{\n  "files": [\n'; (IFS=$'\n'; printf '%s' "${files[*]}" | sed '$!s/$/,/'); printf '\n  ]\n}\n'; } \
    > "$out/files.json"

  name="zo_client-$version-$platform"
  case $archive in
    zip) name+=.zip; (cd "$stage" && zip -qr -X "$out/$name" .) ;;
    tar.gz) name+=.tar.gz; tar -C "$stage" -czf "$out/$name" --owner=0 --group=0 . ;;
    *) echo "make-feed.sh: a game archive is zip or tar.gz" >&2; exit 2 ;;
  esac
  digest=$(sha256_of "$out/$name")
  asset=$(printf '      "url": "%s/%s/%s",\n      "size": %s,\n      "sha256": "%s",\n      "files_url": "%s/%s/files.json",\n      "files_sha256": "%s"' \
    "$base" "$rel" "$name" "$(size_of "$out/$name")" "$digest" "$base" "$rel" "$(sha256_of "$out/files.json")")
  write_list "$asset"
  [ "$corrupt" = 1 ] && corrupt_file "$out/$name" "$digest"
  echo "published game $version ($archive) in $feed"
else
  [ -n "$archive" ] || archive=bare
  rel="files/launcher/$version"
  out="$feed/$rel"
  rm -rf "$out"
  mkdir -p "$out"
  case $archive in
    bare) name=$exe_name; install -m 0755 "$program" "$out/$name" ;;
    tar.gz)
      name="$exe_name-$version.tar.gz"
      stage=$(mktemp -d)
      trap 'rm -rf "$stage"' EXIT
      install -m 0755 "$program" "$stage/$exe_name"
      tar -C "$stage" -czf "$out/$name" --owner=0 --group=0 "$exe_name" ;;
    *) echo "make-feed.sh: a launcher asset is bare or tar.gz" >&2; exit 2 ;;
  esac
  digest=$(sha256_of "$out/$name")
  asset=$(printf '      "url": "%s/%s/%s",\n      "size": %s,\n      "sha256": "%s"' \
    "$base" "$rel" "$name" "$(size_of "$out/$name")" "$digest")
  write_list "$asset"
  [ "$corrupt" = 1 ] && corrupt_file "$out/$name" "$digest"
  echo "published launcher $version ($archive) in $feed"
fi
