#!/usr/bin/env bash
# GET /healthz over 64 keep-alive connections: this checkout's panel next to
# the panel of an earlier commit, side by side on the same machine, wrk
# alternating between the two so that both see the same load around them.
#
#   bench/healthz_side_by_side.sh [--baseline COMMIT] [--baseline-bin PATH]
#                                 [--new-bin PATH] [--rounds N] [--duration D]
#
#   --baseline COMMIT   built in a temporary git worktree (only the kelto-admin
#                       target, release flavour); default 59c9b68, the last
#                       commit with the cpp-httplib server
#   --baseline-bin PATH use this binary instead of building one
#   --new-bin PATH      default build/kelto-admin of this checkout (scripts/build release)
#   --rounds N          rounds of (baseline, new), default 3
#   --duration D        wrk's -d of each run, default 10s
#
# Prints requests/s of every run (only 2xx answers: wrk's rate less its
# non-2xx answers), the total of each side and the ratio new / baseline of the
# totals. Non-2xx answers and socket errors are counted apart for each side;
# any of either fails the script (exit status 1) after the figures. Needs wrk
# and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

baseline_commit=59c9b68
baseline_bin=""
baseline_label=""
new_bin="$root/build/kelto-admin"
rounds=3
duration=10s
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline_commit="$2"; shift 2 ;;
    --baseline-bin) baseline_bin="$2"; shift 2 ;;
    --new-bin) new_bin="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done
[ -x "$new_bin" ] || { echo "no panel at $new_bin: run scripts/build release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

# Under build/ when there is one, so that a compiler cache keyed on paths
# relative to a common base can serve the baseline's build.
if [ -d "$root/build" ]; then parent="$root/build"; else parent="${TMPDIR:-/tmp}"; fi
work="$(mktemp -d "$parent/healthz-side-by-side.XXXXXX")"
pids=()
worktree=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$worktree" ]; then git -C "$root" worktree remove --force "$worktree" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

if [ -z "$baseline_bin" ]; then
  worktree="$work/baseline-src"
  echo "building kelto-admin of $baseline_commit in $worktree ..." >&2
  git -C "$root" worktree add --detach "$worktree" "$baseline_commit" >/dev/null 2>&1
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$worktree" -B "$worktree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  nice cmake --build "$worktree/build" --target kelto-admin >/dev/null
  baseline_bin="$worktree/build/kelto-admin"
  baseline_label="$baseline_commit"
else
  baseline_label="given binary"
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The panel only needs the Hysteria2 program to exist for these requests.
hysteria_bin="$root/build/tools/hysteria-sim/hysteria-sim"
[ -x "$hysteria_bin" ] || hysteria_bin=/bin/true

# Starts one panel with its own data, log and configuration under $work/$1;
# sets started_port.
started_port=""
start_panel() {
  local name="$1" bin="$2" dir="$work/$1" port
  port="$(free_port)"
  mkdir -p "$dir/data" "$dir/log"
  cat > "$dir/config.yaml" <<YAML
auth:
  type: http
  http:
    url: http://127.0.0.1:${port}/internal/hysteria/auth?access_token=bench-secret
trafficStats:
  listen: 127.0.0.1:$(free_port)
  secret: bench-secret
YAML
  KELTO_DATA_DIR="$dir/data" KELTO_LOG_DIR="$dir/log" KELTO_HYSTERIA_CONFIG="$dir/config.yaml" \
    KELTO_HYSTERIA_BIN="$hysteria_bin" KELTO_HYSTERIA_TRAFFIC_STATS_SECRET=bench-secret \
    KELTO_ADMIN_INITIAL_PASSWORD="bench-admin-password" KELTO_ADMIN_CON_PASS="bench-peer-secret" \
    "$bin" -p "$port" >"$dir/stdout" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    if curl -fs "http://127.0.0.1:${port}/healthz" >/dev/null 2>&1; then
      started_port="$port"
      return
    fi
    sleep 0.1
  done
  echo "$name did not answer /healthz; its output:" >&2
  cat "$dir/stdout" >&2
  exit 1
}

# One wrk run against port $1, its output kept in $2; prints the 2xx answers
# a second. Non-2xx answers and socket errors are left in the output for
# count_failures.
run_wrk() {
  local port="$1" out="$2" requests seconds non2xx
  wrk -t2 -c64 -d"$duration" "http://127.0.0.1:${port}/healthz" >"$out"
  requests="$(awk '/ requests in / {print $1}' "$out")"
  seconds="$(awk '/ requests in / {sub(/s,$/, "", $4); print $4}' "$out")"
  non2xx="$(awk '/^  Non-2xx or 3xx responses:/ {print $5}' "$out")"
  awk -v r="${requests:-0}" -v n="${non2xx:-0}" -v s="${seconds:-0}" 'BEGIN {print (s > 0 ? (r - n) / s : 0)}'
}

# Non-2xx answers and socket errors in the wrk outputs $@, summed.
count_failures() {
  cat "$@" | awk '
    /^  Non-2xx or 3xx responses:/ {non2xx += $5}
    /^  Socket errors:/ {for (i = 3; i <= NF; i += 2) {sub(/,$/, "", $(i + 1)); socket += $(i + 1)}}
    END {printf "%d non-2xx answers, %d socket errors\n", non2xx, socket; exit (non2xx + socket > 0)}'
}

start_panel baseline "$baseline_bin"
baseline_port="$started_port"
start_panel new "$new_bin"
new_port="$started_port"
echo "GET /healthz, wrk -t2 -c64 -d$duration, $rounds rounds alternating"
echo "  baseline: $baseline_bin ($baseline_label)"
echo "  new:      $new_bin"
baseline_total=0
new_total=0
for round in $(seq 1 "$rounds"); do
  b="$(run_wrk "$baseline_port" "$work/wrk-baseline-$round")"
  n="$(run_wrk "$new_port" "$work/wrk-new-$round")"
  baseline_total="$(awk -v a="$baseline_total" -v b="$b" 'BEGIN {print a + b}')"
  new_total="$(awk -v a="$new_total" -v b="$n" 'BEGIN {print a + b}')"
  printf '  round %d: baseline %10.0f requests/s   new %10.0f requests/s   ratio %.2f\n' \
    "$round" "$b" "$n" "$(awk -v a="$n" -v b="$b" 'BEGIN {print (b > 0 ? a / b : 0)}')"
done
printf 'mean: baseline %.0f requests/s, new %.0f requests/s, ratio new / baseline %.2f\n' \
  "$(awk -v t="$baseline_total" -v r="$rounds" 'BEGIN {print t / r}')" \
  "$(awk -v t="$new_total" -v r="$rounds" 'BEGIN {print t / r}')" \
  "$(awk -v a="$new_total" -v b="$baseline_total" 'BEGIN {print (b > 0 ? a / b : 0)}')"
failed=0
for side in baseline new; do
  if ! failures="$(count_failures "$work"/wrk-"$side"-*)"; then failed=1; fi
  printf '  %-8s %s\n' "$side:" "$failures"
done
if [ "$failed" -ne 0 ]; then
  echo "some requests were not answered with 2xx: the figures above count only those that were" >&2
  exit 1
fi
