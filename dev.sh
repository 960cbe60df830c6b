#!/usr/bin/env bash
# Developer entry point on a Debian machine, run as root:
#   ./dev.sh run    install what is missing, build the program (no tests), run it in the console
#                   (from build/run/, on SQLite, port 19999) until Ctrl-C
#   ./dev.sh test   install what is missing, build, start the test database
#                   servers on loopback, run every test
#   ./dev.sh build  install what is missing and build
#   ./dev.sh servers DIR
#                   install what is missing, start the test database servers
#                   in DIR (left running) and write their variables to DIR/env
#   ./dev.sh bench [SECONDS [ROUNDS]]
#                   install what is missing and ZeroC Ice and gRPC, build the
#                   peer benchmark and run it: our calls beside plain TCP, Ice
#                   and gRPC, SECONDS per measurement, ROUNDS interleaved
set -Eeuo pipefail

cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${KOB_BUILD_DIR:-$ROOT/build}

PACKAGES=(
  g++ cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  liblog4cxx-dev libboost-dev libpugixml-dev libssl-dev libsystemd-dev
  libsqlite3-dev libpq-dev libmariadb-dev unixodbc-dev odbc-postgresql
  postgresql mariadb-server
  locales
  clang libclang-rt-14-dev
  ccache
)
# The products the peer benchmark compares our calls with: installed by
# `bench` only. Without them the normal build leaves their part of
# bench/peers out, so CI does not pay for them.
BENCH_PACKAGES=(
  libzeroc-ice-dev zeroc-ice-compilers
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
)

log() { printf '[dev.sh] %s\n' "$*" >&2; }
# Whatever fails names itself, even where its tool was quiet.
trap 'log "failed (status $?): $BASH_COMMAND"' ERR

# Runs a step whose output is only wanted when it fails: then its last
# lines and what failed are printed, and the script ends.
#   step "what it does" command [args...]
step() {
  local what=$1; shift
  local out; out=$(mktemp "${STEP_DIR:-${TMPDIR:-/tmp}}/kob-step.XXXXXX")
  local status=0
  "$@" >"$out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$out" >&2
    rm -f "$out"
    log "$what failed (status $status): $*"
    trap - ERR
    exit "$status"
  fi
  rm -f "$out"
}

install_packages() {  # [extra packages...]
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  log "installing: ${missing[*]}"
  step "updating the package lists" apt-get update -qq
  step "installing ${missing[*]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The processors this run may use: nproc honours an affinity mask (as taskset
# sets it), so a run confined to two processors sizes itself to two. Builds,
# test runs and the sanitizer stages' parts are sized to them.
PROCESSORS=$(nproc)

# The compiler cache: every tree compiles through ccache where it is installed
# (its cache lives in the user's home, ~/.cache/ccache by default), so that a
# later run on the same machine compiles only what changed; CCACHE_DISABLE=1
# compiles without it. So that a checkout elsewhere finds the same objects,
# paths below the checkout are made relative (where ccache's configuration
# names no base directory) and so are those the debug information names (the
# build directory there is "./build").
CACHE_CONFIG=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  CACHE_CONFIG=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
    "-DCMAKE_C_FLAGS=-fdebug-prefix-map=$ROOT=." "-DCMAKE_CXX_FLAGS=-fdebug-prefix-map=$ROOT=.")
  [ -n "$(ccache -k base_dir 2>/dev/null)" ] || export CCACHE_BASEDIR=$ROOT
fi
# Configures a tree (`cmake -S . -B <dir> -G Ninja`) with the compiler cache,
# and starts its count of compiles the cache answered.
configure() {  # <what> <build dir> [cmake args...]
  local what=$1 dir=$2; shift 2
  step "configuring $what" cmake -S "$ROOT" -B "$dir" -G Ninja "${CACHE_CONFIG[@]}" "$@"
  rm -f "$dir/ccache-stats.log"
}

# Builds the named targets of a tree (and what they need), or all of them.
# ccache notes each compile's outcome in the tree's ccache-stats.log.
compile_tree() {  # <build dir> [targets...]
  local dir=$1; shift
  if [ $# -gt 0 ]; then set -- --target "$@"; fi
  CCACHE_STATSLOG=$dir/ccache-stats.log cmake --build "$dir" "$@"
}

# "H of N compiles from the compiler cache" since the tree was configured,
# or nothing where no compile went through the cache.
cache_use() {  # <build dir>
  local notes=$1/ccache-stats.log hits misses
  [ -f "$notes" ] || return 0
  hits=$(grep -cxE 'direct_cache_hit|preprocessed_cache_hit' "$notes" || true)
  misses=$(grep -cx 'cache_miss' "$notes" || true)
  (( hits + misses > 0 )) && echo "$hits of $(( hits + misses )) compiles from the compiler cache"
  return 0
}

# Builds every target, or only the named ones (and what they need).
build() {
  configure "the build" "$BUILD"
  compile_tree "$BUILD" "$@"
  local cache; cache=$(cache_use "$BUILD")
  [ -z "$cache" ] || log "the build: $cache"
}

# The test servers' ports lie outside the system's range of local ports
# (/proc/sys/net/ipv4/ip_local_port_range), from which the kernel takes the
# local port of every outgoing connection: a port there may be in use while
# nothing listens on it. They are taken from what is left of 1024-65535 below
# and above that range, or from all of it where the range leaves fewer than
# 1 000 ports; a server that still finds its port taken is started again on
# another one. KOB_SERVER_PORTS="PG MARIADB" names the port each server is
# given first (for the test of a taken port).
SERVER_PORT_SPANS=()
server_port_spans() {
  local low=32768 high=60999
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  (( low > 1024 )) && SERVER_PORT_SPANS+=("1024 $(( low - 1 ))")
  (( high < 65535 )) && SERVER_PORT_SPANS+=("$(( high + 1 )) 65535")
  local count=0 span
  for span in "${SERVER_PORT_SPANS[@]}"; do set -- $span; count=$(( count + $2 - $1 + 1 )); done
  (( count >= 1000 )) || SERVER_PORT_SPANS=("1024 65535")
}
read -r FIRST_PG_PORT FIRST_MY_PORT _ <<<"${KOB_SERVER_PORTS:-}" || true
# Sets PORT to $1 when given, else to a random port of the spans above on
# which nothing answers a connect on 127.0.0.1.
next_port() {
  if [ -n "${1:-}" ]; then PORT=$1; return; fi
  [ ${#SERVER_PORT_SPANS[@]} -gt 0 ] || server_port_spans
  local total=0 span
  for span in "${SERVER_PORT_SPANS[@]}"; do set -- $span; total=$(( total + $2 - $1 + 1 )); done
  local try pick
  for try in $(seq 1000); do
    pick=$(( (RANDOM * 32768 + RANDOM) % total ))
    for span in "${SERVER_PORT_SPANS[@]}"; do
      set -- $span
      if (( pick <= $2 - $1 )); then PORT=$(( $1 + pick )); break; fi
      pick=$(( pick - ($2 - $1 + 1) ))
    done
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null || return 0
  done
  log "no free port for the test servers in 1000 tries"
  exit 1
}

# Whether process $1 still runs (exists and is not a zombie).
running() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}

SERVERS_DIR=""
stop_servers() {
  [ -n "$SERVERS_DIR" ] || return 0
  if [ -f "$SERVERS_DIR/pg/postmaster.pid" ]; then
    su postgres -s /bin/sh -c "'$PG_BIN/pg_ctl' -D '$SERVERS_DIR/pg' -m immediate stop" >/dev/null 2>&1 || true
  fi
  if [ -f "$SERVERS_DIR/myrun/mysql.pid" ]; then
    kill "$(cat "$SERVERS_DIR/myrun/mysql.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$SERVERS_DIR/myrun/mysql.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$SERVERS_DIR"
}

# How often a server is started on another port when its port is taken.
SERVER_TRIES=5
# A server's start failed because its port is taken ($1: its log).
port_taken() { grep -qF "Address already in use" "$1" 2>/dev/null; }

# Starts PostgreSQL on a port of its own and sets PG_PORT. pg_ctl notices at
# once when the server ends while starting.
start_postgres() {
  local try out=$SERVERS_DIR/tmp/pg_ctl.out plog=$SERVERS_DIR/pg/server.log first=$FIRST_PG_PORT
  for try in $(seq "$SERVER_TRIES"); do
    next_port "$first"; first=""
    rm -f "$plog"
    if su postgres -s /bin/sh -c \
      "TMPDIR='$SERVERS_DIR/tmp' '$PG_BIN/pg_ctl' -D '$SERVERS_DIR/pg' -w -l '$plog' \
        -o \"-p $PORT -k '$SERVERS_DIR/pg' -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200\" start" \
      >"$out" 2>&1; then
      PG_PORT=$PORT
      return
    fi
    if port_taken "$plog"; then
      log "PostgreSQL found port $PORT in use; starting it on another port"
      continue
    fi
    tail -n 40 "$out" "$plog" >&2 2>/dev/null || true
    log "starting PostgreSQL failed (its log: $plog)"
    exit 1
  done
  log "PostgreSQL found its port in use $SERVER_TRIES times"
  exit 1
}

# Starts MariaDB on a port of its own and sets MY_PORT. It is ready once its
# socket exists; a server that ends meanwhile is noticed at once.
start_mariadb() {
  local try pid mlog=$SERVERS_DIR/mysql.log sock=$SERVERS_DIR/myrun/mysql.sock first=$FIRST_MY_PORT
  for try in $(seq "$SERVER_TRIES"); do
    next_port "$first"; first=""
    rm -f "$sock"
    TMPDIR="$SERVERS_DIR/tmp" mariadbd --no-defaults --user=mysql --datadir="$SERVERS_DIR/mysql" --port="$PORT" \
      --bind-address=127.0.0.1 --socket="$sock" --pid-file="$SERVERS_DIR/myrun/mysql.pid" \
      --tmpdir="$SERVERS_DIR/tmp" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --innodb-flush-log-at-trx-commit=0 --innodb-flush-method=nosync --innodb-doublewrite=0 --skip-sync-frm \
      --table-definition-cache=4000 --max-connections=300 </dev/null >"$mlog" 2>&1 &
    pid=$!
    local waited=0
    while [ ! -S "$sock" ] && running "$pid" && [ "$waited" -lt 1200 ]; do
      sleep 0.1; waited=$(( waited + 1 ))
    done
    if [ -S "$sock" ]; then
      MY_PORT=$PORT
      return
    fi
    if running "$pid"; then
      kill "$pid" 2>/dev/null || true
      tail -n 40 "$mlog" >&2
      log "MariaDB did not start within 120 s (its log: $mlog)"
      exit 1
    fi
    if port_taken "$mlog"; then
      log "MariaDB found port $PORT in use; starting it on another port"
      continue
    fi
    tail -n 40 "$mlog" >&2
    log "MariaDB ended while starting (its log: $mlog)"
    exit 1
  done
  log "MariaDB found its port in use $SERVER_TRIES times"
  exit 1
}

# Where the test servers' data goes unless a directory is named: in memory
# (/dev/shm) where it has room, as the servers need not survive the run, so
# that a busy disk's flushes cannot hold a server's statements, and the locks
# they hold, for tens of seconds. Else /tmp.
servers_parent() {
  local free
  free=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
  if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "${free:-0}" -ge $(( 4 * 1024 * 1024 )) ]; then
    echo /dev/shm
  else
    echo /tmp
  fi
}

# PostgreSQL and MariaDB in a temporary directory, on loopback ports of our
# own; the tests find them through KOB_TEST_PG, KOB_TEST_MYSQL, KOB_TEST_ODBC.
start_servers() {
  SERVERS_DIR=${1:-$(mktemp -d "$(servers_parent)/kob-servers.XXXXXX")}
  mkdir -p "$SERVERS_DIR"
  chmod 755 "$SERVERS_DIR"
  [ -n "${1:-}" ] || STOP_SERVERS_AT_EXIT=1
  # The servers' tools write temporary files as their own users: they get a
  # directory of their own here, whatever /tmp allows.
  install -d -m 1777 "$SERVERS_DIR/tmp"
  local STEP_DIR=$SERVERS_DIR/tmp

  PG_BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  install -d -o postgres -g postgres "$SERVERS_DIR/pg"
  step "initialising PostgreSQL's data directory" su postgres -s /bin/sh -c \
    "TMPDIR='$SERVERS_DIR/tmp' '$PG_BIN/initdb' -D '$SERVERS_DIR/pg' -A trust -U postgres -E UTF8 --locale=C.UTF-8"
  start_postgres
  step "creating PostgreSQL's test role and database" psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres \
    -c "CREATE ROLE kob LOGIN CREATEDB PASSWORD 'kobpw'" -c "CREATE DATABASE kobtest OWNER kob"
  export KOB_TEST_PG="host=127.0.0.1 port=$PG_PORT dbname=kobtest user=kob password=kobpw"
  export KOB_TEST_ODBC="Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PG_PORT;Database=kobtest;Uid=kob;Pwd=kobpw;"

  install -d -o mysql -g mysql "$SERVERS_DIR/mysql" "$SERVERS_DIR/myrun"
  step "initialising MariaDB's data directory" env TMPDIR="$SERVERS_DIR/tmp" \
    mariadb-install-db --user=mysql --datadir="$SERVERS_DIR/mysql" --skip-test-db
  start_mariadb
  step "creating MariaDB's test user and database" mariadb -S "$SERVERS_DIR/myrun/mysql.sock" -u root -e \
    "CREATE USER 'kob'@'%' IDENTIFIED BY 'kobpw'; GRANT ALL ON *.* TO 'kob'@'%'; CREATE DATABASE kobtest CHARACTER SET utf8mb4;"
  export KOB_TEST_MYSQL="host=127.0.0.1 port=$MY_PORT dbname=kobtest user=kob password=kobpw"
  log "PostgreSQL on 127.0.0.1:$PG_PORT, MariaDB on 127.0.0.1:$MY_PORT"
}

# What the test servers said that was not a plain note, for a run that
# failed: a stalled server tells here what it waited for.
show_server_logs() {
  [ -n "$SERVERS_DIR" ] || return 0
  local file
  for file in "$SERVERS_DIR/mysql.log" "$SERVERS_DIR/pg/server.log"; do
    [ -f "$file" ] || continue
    log "the last warnings of $file:"
    grep -E "Warning|ERROR|WARNING|FATAL|PANIC|semaphore|stall" "$file" |
      grep -vE "Deadlock found|Access denied|could not serialize" | tail -n 30 >&2 || true
  done
}

run_tests() {
  ctest --test-dir "$BUILD" --output-on-failure -j "$PROCESSORS" --timeout 600 || { show_server_logs; return 1; }
}

# The sanitizer configurations build at -O1 with line tables only (-g1):
# reports still name function, file and line, and the build takes far less
# time than at -O2 with full debug information; test code builds at -Og
# there too (cmake/TestCodeFlags.cmake). Uninitialised use is warned of by
# the plain build; with the sanitizers' instrumentation at -O1 the compiler
# warns of it in the standard library's own <regex>.
SANITIZER_FLAGS="-O1 -g1 -DNDEBUG"
SANITIZER_CONFIG=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$SANITIZER_FLAGS -Wno-maybe-uninitialized"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$SANITIZER_FLAGS -Wno-maybe-uninitialized")

# The fuzz targets, in a configuration of their own (clang with libFuzzer and
# sanitizers, at the sanitizer configurations' -O1 -g1), each run for a
# bounded time on a seed corpus of valid input; a crash or a sanitizer report
# fails the run and leaves its input in build-fuzz/.
FUZZ_BUILD=$ROOT/build-fuzz
fuzz_one() {  # <target> <what> <seconds>
  local corpus; corpus=$(mktemp -d /tmp/kob-fuzz.XXXXXX)
  "$FUZZ_BUILD/bin/$1_seeds" "$corpus"
  log "fuzzing $2 for $3 s"
  "$FUZZ_BUILD/bin/$1" -max_total_time="$3" -print_final_stats=1 \
    -artifact_prefix="$FUZZ_BUILD/$1-" "$corpus" 2>"$FUZZ_BUILD/$1.log" \
    || { tail -n 60 "$FUZZ_BUILD/$1.log" >&2; rm -rf "$corpus"; return 1; }
  rm -rf "$corpus"
}
run_fuzzers() {
  configure "the fuzz build" "$FUZZ_BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$SANITIZER_FLAGS" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$SANITIZER_FLAGS" -DKOB_FUZZ=ON
  compile_tree "$FUZZ_BUILD" binenc_fuzz binenc_fuzz_seeds jsonenc_fuzz jsonenc_fuzz_seeds
  local cache; cache=$(cache_use "$FUZZ_BUILD")
  log "the fuzz build: done in $(( SECONDS - STAGE_START )) s${cache:+, $cache}"
  fuzz_one binenc_fuzz "the binary packet encoding" 30
  fuzz_one jsonenc_fuzz "the JSON packet encoding" 30
}

# The time the whole of `./dev.sh test` may take, in minutes
# (KOB_TEST_MINUTES, default 70; 0: no limit). The servers, the build,
# fuzzing and the tests always run whole; the two sanitizer stages take what
# is left (the thread sanitizer's two fifths of it, the address sanitizer's
# the rest and what the other leaves), each starting nothing new once its
# share has passed. Where all of it fits, all of it runs.
BUDGET=$(( ${KOB_TEST_MINUTES:-70} * 60 ))
# The SECONDS of this script by which a stage that gets <numerator>/
# <denominator> of what is left of the budget starts nothing new; 0 where
# there is no limit.
share_of_what_is_left() {  # <numerator> <denominator>
  if [ "$BUDGET" -le 0 ]; then echo 0; return; fi
  local left=$(( BUDGET - SECONDS ))
  (( left > 0 )) || left=0
  echo $(( SECONDS + left * $1 / $2 ))
}
# Whether the time before <deadline> (see above) has not yet run out.
before() { [ "$1" -eq 0 ] || [ "$SECONDS" -lt "$1" ]; }

# Runs a sanitizer stage's test binaries one after the other in the order
# given, the most telling first. Each is built (with what it needs), then its
# cases run in two parts per processor (the test framework's sharding), as
# many parts at once as there are processors, in the caller's environment
# changed by <env args> (as env(1) takes them: -u NAME first, then
# NAME=VALUE); each part's output, exit status and seconds go to files of its
# own in <build>/outputs. Nothing new starts once <deadline> has passed: a
# binary not yet built is left out, and so are the parts of one not yet
# started; what runs, runs to its end. A failed part, or a report file in
# <reports> (when named), ends the stage after its binary: FAILED names the
# parts that failed and the binary with a report, and their output is shown.
# LEFT_OUT names the binaries left out for time, PARTLY those of which only
# some parts ran ("binary (k of n parts)"), WHOLE those that ran whole. An
# entry is
#   binary[:filter]    (":filter" runs only the cases the filter names)
# The cases of a binary are independent of each other: the plain test run
# runs each one as a process of its own, side by side with the others.
FAILED=() LEFT_OUT=() PARTLY=() WHOLE=()
run_in_turn() {  # <build dir> <deadline> <reports dir or ""> [<env args>...] -- <entry>...
  local build=$1 deadline=$2 reports=$3 environment=(); shift 3
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  local outputs=$build/outputs parts=$(( 2 * PROCESSORS ))
  rm -rf "$outputs"; mkdir -p "$outputs"
  FAILED=() LEFT_OUT=() PARTLY=() WHOLE=()
  local entry binary filter started built i p running name pids names longest seconds
  for entry in "$@"; do
    binary=${entry%%:*} filter=()
    [[ $entry == *:* ]] && filter=(--gtest_filter="${entry#*:}")
    if ! before "$deadline"; then LEFT_OUT+=("$binary"); continue; fi
    started=$SECONDS
    compile_tree "$build" "$binary"
    built=$(( SECONDS - started ))
    pids=() names=()
    for (( i = 0; i < parts; i++ )); do
      before "$deadline" || break
      # Only its own children are waited for: MariaDB runs as a child of
      # this script too.
      while :; do
        running=0
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=$((running + 1)); done
        [ "$running" -lt "$PROCESSORS" ] && break
        sleep 1
      done
      name=$binary.$((i + 1))-of-$parts
      (
        status=0 begun=$SECONDS
        # A part that hangs (as a sanitizer's report can, met by its leak
        # check at exit) fails after half an hour instead of holding up
        # the whole stage.
        timeout -k 30 1800 env "${environment[@]}" GTEST_TOTAL_SHARDS="$parts" GTEST_SHARD_INDEX="$i" \
          "$build/bin/$binary" --gtest_brief=1 "${filter[@]}" >"$outputs/$name.log" 2>&1 || status=$?
        echo $(( SECONDS - begun )) >"$outputs/$name.seconds"
        echo "$status" >"$outputs/$name.status"
      ) &
      pids+=($!) names+=("$name")
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    longest=0
    for name in "${names[@]}"; do
      seconds=$(cat "$outputs/$name.seconds")
      (( seconds > longest )) && longest=$seconds
      [ "$(cat "$outputs/$name.status")" = 0 ] || FAILED+=("$name")
    done
    log "  $binary: built in $built s; ${#names[@]} of $parts parts ran in $(( SECONDS - started - built )) s (the longest $longest s)"
    for name in "${FAILED[@]}"; do tail -n 60 "$outputs/$name.log" >&2; done
    [ -z "$reports" ] || [ -z "$(ls -A "$reports")" ] || FAILED+=("$binary (a report)")
    [ ${#FAILED[@]} -eq 0 ] || return 0
    if [ ${#names[@]} -eq "$parts" ]; then
      WHOLE+=("$binary")
    elif [ ${#names[@]} -eq 0 ]; then
      LEFT_OUT+=("$binary")
    else
      PARTLY+=("$binary (${#names[@]} of $parts parts)")
    fi
  done
}

# Logs what a sanitizer stage ran: whole, in part, or left out for time.
log_what_ran() {  # <what> <build dir>
  local all=$(( ${#WHOLE[@]} + ${#PARTLY[@]} + ${#LEFT_OUT[@]} )) cache
  cache=$(cache_use "$2")
  log "$1: ${#WHOLE[@]} of $all binaries ran whole${cache:+; $cache}"
  [ ${#PARTLY[@]} -eq 0 ] || log "$1: in part: ${PARTLY[*]}"
  [ ${#LEFT_OUT[@]} -eq 0 ] || log "$1: left out for time (KOB_TEST_MINUTES=${KOB_TEST_MINUTES:-70}): ${LEFT_OUT[*]}"
}

# The network module's, the call machinery's, the service runners' and the
# database layer's concurrency tests once more under the thread sanitizer, in
# a configuration of their own (build-tsan/), with a smaller stress run; a
# report fails the run. Of common_tests only the cases its filter names run
# here: the rest join threads to themselves, which the sanitizer's own
# bookkeeping cannot follow. The database tests run on SQLite alone here,
# without the servers. The most telling first: the service end to end (its
# pools, commit threads, subscriptions and connections at once), then the
# connections and the call machinery beneath it, the database layer's
# counters, the network module, and the rest.
TSAN_BUILD=$ROOT/build-tsan
TSAN_TESTS=(libkobservice_service_tests zuvi_connection_tests zuvi_core_tests kobdb_concurrency_tests
  ferrox2_tests zuvi_heartbeat_tests zuvi_handshake_tests zuvi_childprocess_tests kobinterface_endtoend_tests
  hostrun_tests "common_tests:LargeBlocks*:FreedMemory*:MappedBlocks*" libkobservice_tests zuvi_values_tests
  ferrox_dev_tests)
run_thread_sanitizer() {  # <deadline>
  configure "the thread-sanitizer build" "$TSAN_BUILD" "${SANITIZER_CONFIG[@]}" \
    -DKOB_SANITIZE_THREAD=ON -DZUVI_STRESS_CALLS=1000
  log "running the service's, connections', call machinery's, database layer's, network module's, heartbeats', handshakes', child processes', wire contract end-to-end, service runners', kept large blocks', mapped blocks' and freed memory's concurrency tests under the thread sanitizer"
  run_in_turn "$TSAN_BUILD" "$1" "" \
    -u KOB_TEST_PG -u KOB_TEST_MYSQL -u KOB_TEST_ODBC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    -- "${TSAN_TESTS[@]}"
  if [ ${#FAILED[@]} -ne 0 ]; then
    log "failed under the thread sanitizer: ${FAILED[*]}"
    trap - ERR
    exit 1
  fi
  log_what_ran "the thread-sanitizer tests" "$TSAN_BUILD"
}

# The service's, the database layer's and the call machinery's tests once
# more under the address and undefined-behaviour sanitizers, in a
# configuration of their own (build-asan/), with a smaller stress run and
# the database servers started; the first report ends the binary and fails
# the run, also one from a child process a test starts (each report is
# written to build-asan/reports/). Leaks are reported but for those
# cmake/lsan.supp names with its reasons. The most telling first: the
# service end to end on every database, the database layer, the wire
# contract's records and their decoding, the connections, and the rest.
ASAN_BUILD=$ROOT/build-asan
ASAN_TESTS=(libkobservice_service_tests kobdb_tests kobinterface_tests zuvi_connection_tests
  kobinterface_endtoend_tests dbkit_tests kobdb_concurrency_tests jsonenc_tests binenc_tests
  zuvi_childprocess_tests zuvi_core_tests zuvi_heartbeat_tests zuvi_handshake_tests libkobservice_tests
  zuvi_values_tests zuvi_objects_tests jsonenc_wire_tests)
run_address_sanitizer() {  # <deadline>
  configure "the address-sanitizer build" "$ASAN_BUILD" "${SANITIZER_CONFIG[@]}" \
    -DKOB_SANITIZE=ON -DZUVI_STRESS_CALLS=1000
  log "running the service's, database layer's, wire contract's, connections', encodings' and call machinery's tests under the address and undefined-behaviour sanitizers"
  local reports=$ASAN_BUILD/reports
  rm -rf "$reports"; mkdir -p "$reports"
  run_in_turn "$ASAN_BUILD" "$1" "$reports" \
    ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 log_path=$reports/asan" \
    LSAN_OPTIONS="suppressions=$ROOT/cmake/lsan.supp print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 log_path=$reports/ubsan" \
    -- "${ASAN_TESTS[@]}"
  if [ ${#FAILED[@]} -ne 0 ]; then
    cat "$reports"/* >&2 2>/dev/null || true
    show_server_logs
    log "failed under the address and undefined-behaviour sanitizers: ${FAILED[*]}"
    trap - ERR
    exit 1
  fi
  log_what_ran "the address-sanitizer tests" "$ASAN_BUILD"
}

# Runs one stage and logs how long it took, on how many processors and at
# what load; the times are summed up at the end of the run.
CURRENT_STAGE="" STAGE_START=0 STAGE_TIMES=()
stage() {  # <what> <command> [args...]
  CURRENT_STAGE=$1 STAGE_START=$SECONDS; shift
  "$@"
  local took=$(( SECONDS - STAGE_START ))
  log "$CURRENT_STAGE: done in $took s on $PROCESSORS processors (load $(cut -d' ' -f1-3 /proc/loadavg))"
  STAGE_TIMES+=("$(printf '%6d s  %s' "$took" "$CURRENT_STAGE")")
  CURRENT_STAGE=""
}

# At the end: the servers this run started are stopped, and a stage that
# failed says how long it ran.
STOP_SERVERS_AT_EXIT=""
at_exit() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "$CURRENT_STAGE" ]; then
    log "$CURRENT_STAGE: failed after $(( SECONDS - STAGE_START )) s on $PROCESSORS processors"
  fi
  [ -z "$STOP_SERVERS_AT_EXIT" ] || stop_servers
}
trap at_exit EXIT

case "${1:-}" in
  build) install_packages; build ;;
  # The servers first, so that a failing start ends the run before the long
  # stages; the tests before the sanitizer stages, which share what is left
  # of the time budget. The thread-sanitizer stage runs without the servers.
  test)
    log "testing on $PROCESSORS processors (nproc; the machine has $(grep -c ^processor /proc/cpuinfo)), load $(cut -d' ' -f1-3 /proc/loadavg), within $(( BUDGET / 60 )) minutes (KOB_TEST_MINUTES; 0: no limit)"
    stage "installing what is missing" install_packages
    stage "starting the test servers" start_servers
    stage "the build" build
    stage "fuzzing" run_fuzzers
    stage "the tests" run_tests
    stage "the thread-sanitizer tests" run_thread_sanitizer "$(share_of_what_is_left 2 5)"
    stage "the address-sanitizer tests" run_address_sanitizer "$(share_of_what_is_left 1 1)"
    log "the stages' times on $PROCESSORS processors:"
    for line in "${STAGE_TIMES[@]}"; do log "$line"; done
    log "$(printf '%6d s  %s' "$SECONDS" "the whole run")" ;;
  servers)
    [ -n "${2:-}" ] || { echo "usage: $0 servers DIR" >&2; exit 2; }
    install_packages; start_servers "$(realpath -m "$2")"
    printf 'export KOB_TEST_PG=%q\nexport KOB_TEST_MYSQL=%q\nexport KOB_TEST_ODBC=%q\n' \
      "$KOB_TEST_PG" "$KOB_TEST_MYSQL" "$KOB_TEST_ODBC" >"$SERVERS_DIR/env"
    log "variables in $SERVERS_DIR/env" ;;
  bench)
    install_packages "${BENCH_PACKAGES[@]}"
    configure "the build" "$BUILD"
    compile_tree "$BUILD" peers_bench
    log "load before the run: $(uptime)"
    "$BUILD/bin/peers_bench" "${@:2}"
    log "load after the run: $(uptime)" ;;
  # The program sits in run/ beside its logging configuration; SQLite
  # database files go there too.
  run)
    install_packages; build KOBService
    cd "$BUILD/run"
    exec ./KOBService --console ;;
  *) echo "usage: $0 run|test|build|servers DIR|bench [SECONDS [ROUNDS]]" >&2; exit 2 ;;
esac
