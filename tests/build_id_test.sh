#!/usr/bin/env bash
# The build id is the commit the launcher is built from, taken when it is built: in a throw-away
# copy of the source tree with its own git history, a new commit followed by `cmake --build`
# (no new configure) changes the version line; a build without a change relinks nothing; without
# a repository, or with QLM_BUILD_ID given, the id stays as it is.
# Usage: build_id_test.sh SOURCE_DIR. Exit 77 (skipped) when git or the source history is missing.
set -euo pipefail
src=$1
command -v git >/dev/null || { echo "skipped: git is not installed"; exit 77; }
git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "skipped: $src is not a git work tree"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/src
mkdir "$clone"
# The tracked and new files as they are in the work tree now, in a history of their own.
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 cp --parents --no-dereference -t "$clone" 2>/dev/null) || true
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@localhost
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@localhost
git -C "$clone" init -q
git -C "$clone" add -A
git -C "$clone" commit -q -m one

build=$work/build
cmake -S "$clone" -B "$build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
launcher=$build/Quellmoor
built() { cmake --build "$build" -j 4 --target Quellmoor >/dev/null; }
expect_id() {  # id, what
  local line
  line=$("$launcher" --version)
  if [[ $line != *"(build $1;"* ]]; then
    echo "FAIL ($2): wanted build $1, got: $line"
    exit 1
  fi
  echo "ok: $2"
}

built
expect_id "$(git -C "$clone" rev-parse HEAD)" "the first build names the commit"

stamp=$(stat -c %Y.%i "$launcher")
sleep 1
built
[[ $(stat -c %Y.%i "$launcher") == "$stamp" ]] || { echo "FAIL: a build without a change relinked"; exit 1; }
echo "ok: a build without a change relinks nothing"

git -C "$clone" commit -q --allow-empty -m two
built
expect_id "$(git -C "$clone" rev-parse HEAD)" "a new commit and a build, without a new configure"

last=$(git -C "$clone" rev-parse HEAD)
mv "$clone/.git" "$work/git-away"
built
expect_id "$last" "without a repository the id stays"
mv "$work/git-away" "$clone/.git"

fixed=0123456789abcdef0123456789abcdef01234567
cmake -S "$clone" -B "$build" -DQLM_BUILD_ID=$fixed >/dev/null
built
git -C "$clone" commit -q --allow-empty -m three
built
expect_id "$fixed" "a given QLM_BUILD_ID stays"
