#!/usr/bin/env bash
# The launcher's main job, on this machine: a publisher's update feed is set up and served over
# HTTPS on the loopback interface, and the launcher installs the game from it and starts it.
#
# Everything the demo makes goes into build-demo/ (git-ignored) and is made fresh at each run:
# a certificate authority with a certificate for 127.0.0.1, two minisign key pairs, a launcher
# built with that feed address, those keys and that CA built in, a small demo game client, and
# a feed with signed update lists for the game and the launcher, a zip archive of the game, its
# file list and news. nginx serves the feed; with a display the launcher opens its window (set
# QLM_DEMO_HEADLESS=1 to skip it), otherwise it runs headless, so you watch it check
# the feed, download, verify, install and start the game; then the game and the server stop.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

demo=$PWD/build-demo
rm -rf "$demo/pki" "$demo/feed" "$demo/nginx" "$demo/data" "$demo/home"
mkdir -p "$demo/nginx"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
feed_url="https://127.0.0.1:$port"

step() { printf '\n==> %s\n' "$*"; }

step "Making a fresh certificate authority and two release keys (build-demo/pki)"
bash scripts/make-test-pki.sh "$demo/pki"
pki=$demo/pki

step "Building the launcher for the feed $feed_url"
cmake -S . -B "$demo/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQLM_FEED_URL="$feed_url" -DQLM_RELEASE_KEY_FILES="$pki/key1.pub;$pki/key2.pub" \
  -DQLM_CA_BUNDLE="$pki/test-ca.pem" -DQLM_DEFAULT_SERVER=127.0.0.1 >/dev/null
cmake --build "$demo/build" -j "$(nproc)" --target Quellmoor zo_client
launcher=$demo/build/Quellmoor
"$launcher" --version

step "Publishing the feed: game 1.0.0 (zip, file list, news) and launcher 0.1.0, both signed"
today=$(date +%Y-%m-%d)
bash scripts/make-feed.sh game "$demo/feed" --base "$feed_url" --key "$pki/key1.sec" \
  --version 1.0.0 --client "$demo/build/test-programs/zo_client" --archive zip \
  --server 127.0.0.1:4000 --client-mode run:20 \
  --news "$today|Quellmoor 1.0.0 is here: the gates of the old city are open.|" \
  --news "$today|Server maintenance every Tuesday at 06:00 UTC.|" \
  --news "$today|Read the patch notes on the website.|https://play-quellmoor.example/news"
bash scripts/make-feed.sh launcher "$demo/feed" --base "$feed_url" --key "$pki/key2.sec" \
  --version 0.1.0 --file "$launcher"
(cd "$demo/feed" && find . -type f | sort | sed 's|^\./|    |')

step "Serving the feed with nginx on 127.0.0.1:$port"
cat > "$demo/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events {}
http {
  access_log $demo/nginx/access.log;
  client_body_temp_path $demo/nginx/body;
  proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi;
  uwsgi_temp_path $demo/nginx/uwsgi;
  scgi_temp_path $demo/nginx/scgi;
  types { application/json json; application/zip zip; text/plain minisig; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $demo/feed;
  }
}
EOF
nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
server_pid=$!
game_pid=
stop_all() {
  [ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_all EXIT
for _ in $(seq 50); do
  curl -sf --cacert "$pki/test-ca.pem" "$feed_url/stable/game.json" >/dev/null && break
  sleep 0.1
done

export LOCALAPPDATA=$demo/data
data=$demo/data/Quellmoor
if [ -n "${DISPLAY:-}" ] && [ -z "${QLM_DEMO_HEADLESS:-}" ]; then
  # Shortcuts and the uninstall entry go into the demo's own folders, not the user's.
  export XDG_DATA_HOME=$demo/home/share XDG_DESKTOP_DIR=$demo/home/Desktop
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_DESKTOP_DIR"
  step "Opening the launcher's window on $DISPLAY (press Install, then Play; the window closes once the game runs)"
  set +e
  "$launcher"
  code=$?
  set -e
  # The first start installs the launcher into the data folder and opens the window from there;
  # the window names itself in launcher.pid while it is open.
  for _ in $(seq 50); do [ -f "$data/launcher.pid" ] && break; sleep 0.1; done
  while [ -f "$data/launcher.pid" ] && kill -0 "$(cat "$data/launcher.pid" 2>/dev/null)" 2>/dev/null; do
    sleep 1
  done
  echo "(the window has closed)"
else
  step "Running the launcher headless (data folder build-demo/data/Quellmoor)"
  set +e
  "$launcher" --headless
  code=$?
  set -e
  echo "(exit code $code)"
fi

if [ -f "$data/game.lock" ]; then
  game_pid=$(cat "$data/game.lock")
  step "The game runs on after the launcher has ended (pid $game_pid); its log:"
  sleep 2
  cat "$data/zo_client.log"
fi
step "What the launcher keeps in its data folder"
(cd "$data" && find . -maxdepth 3 | sort | sed 's|^\./|    |' | grep -v '^\.$')
sed 's/^/    /' "$data/state.json"; echo

step "Stopping the game and the server"
stop_all
trap - EXIT
[ "$code" -eq 0 ] || { echo "the launcher ended with $code" >&2; exit "$code"; }
echo "Done."
