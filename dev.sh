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

# Builds every target, or only the named ones (and what they need).
build() {
  step "configuring the build" cmake -S "$ROOT" -B "$BUILD" -G Ninja
  if [ $# -gt 0 ]; then cmake --build "$BUILD" --target "$@"; else cmake --build "$BUILD"; fi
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
  [ -n "${1:-}" ] || trap stop_servers EXIT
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
  ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600 || { show_server_logs; return 1; }
}

# The fuzz targets, in a configuration of their own (clang with libFuzzer and
# sanitizers), each run for a bounded time on a seed corpus of valid input;
# a crash or a sanitizer report fails the run and leaves its input in
# build-fuzz/.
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
  step "configuring the fuzz build" env CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja -DKOB_FUZZ=ON
  cmake --build "$FUZZ_BUILD" --target binenc_fuzz binenc_fuzz_seeds jsonenc_fuzz jsonenc_fuzz_seeds
  fuzz_one binenc_fuzz "the binary packet encoding" 30
  fuzz_one jsonenc_fuzz "the JSON packet encoding" 30
}

# The sanitizer configurations build at -O1 with line tables only (-g1):
# reports still name function, file and line, and the build takes far less
# time than at -O2 with full debug information. Uninitialised use is warned
# of by the plain build; with the sanitizers' instrumentation at -O1 the
# compiler warns of it in the standard library's own <regex>.
SANITIZER_FLAGS="-O1 -g1 -DNDEBUG -Wno-maybe-uninitialized"
SANITIZER_CONFIG=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$SANITIZER_FLAGS" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$SANITIZER_FLAGS")

# Runs test binaries of a build side by side, at most as many at once as
# there are processors, in the order given (the longest first, so that none
# of them starts last), each with its output and exit status in files of its
# own in <outputs>, in the caller's environment changed by <env args> (as
# env(1) takes them: -u NAME first, then NAME=VALUE). Sets FAILED to the runs
# that did not pass and shows their output. An entry is
#   binary[@N][:filter]
# "@N" splits the binary's cases into N parts that run side by side (the
# test framework's sharding); ":filter" runs only the cases the filter names.
# The cases of a binary are independent of each other: the plain test run
# runs each one as a process of its own, side by side with the others.
FAILED=()
run_side_by_side() {  # <build dir> <outputs dir> [<env args>...] -- <entry>...
  local build=$1 outputs=$2 environment=(); shift 2
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  local runs=() entry head binary shards filter i
  for entry in "$@"; do
    head=${entry%%:*} shards=1
    [[ $head == *@* ]] && shards=${head#*@}
    for (( i = 0; i < shards; i++ )); do runs+=("$i/$shards/$entry"); done
  done
  rm -rf "$outputs"; mkdir -p "$outputs"
  # Only its own children are waited for: MariaDB runs as a child of this
  # script too.
  local pids=() p running run name
  for run in "${runs[@]}"; do
    while :; do
      running=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=$((running + 1)); done
      [ "$running" -lt "$(nproc)" ] && break
      sleep 1
    done
    i=${run%%/*} run=${run#*/}
    shards=${run%%/*} entry=${run#*/}
    head=${entry%%:*} filter=()
    binary=${head%@*} name=${head%@*}
    [[ $entry == *:* ]] && filter=(--gtest_filter="${entry#*:}")
    [ "$shards" -gt 1 ] && name+=.$((i + 1))-of-$shards
    (
      status=0
      # A binary that hangs (as a sanitizer's report can, met by its leak
      # check at exit) fails its run after half an hour instead of holding
      # up the whole stage.
      timeout -k 30 1800 env "${environment[@]}" GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
        "$build/bin/$binary" --gtest_brief=1 "${filter[@]}" >"$outputs/$name.log" 2>&1 || status=$?
      echo "$status" >"$outputs/$name.status"
    ) &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  FAILED=()
  local status
  for status in "$outputs"/*.status; do
    [ "$(cat "$status")" = 0 ] || FAILED+=("$(basename "$status" .status)")
  done
  for name in "${FAILED[@]}"; do tail -n 60 "$outputs/$name.log" >&2; done
}

# The network module's, the call machinery's, the service runners' and the
# database layer's concurrency tests once more under the thread sanitizer, in
# a configuration of their own (build-tsan/), with a smaller stress run; a
# report fails the run. Of common_tests only the cases its filter names run
# here: the rest join threads to themselves, which the sanitizer's own
# bookkeeping cannot follow. The database tests run on SQLite alone here,
# without the servers.
TSAN_BUILD=$ROOT/build-tsan
run_thread_sanitizer() {
  local tests=(zuvi_connection_tests libkobservice_service_tests@4 zuvi_childprocess_tests zuvi_core_tests
    ferrox2_tests "common_tests:LargeBlocks*:FreedMemory*:MappedBlocks*" kobdb_concurrency_tests
    zuvi_handshake_tests zuvi_heartbeat_tests kobinterface_endtoend_tests hostrun_tests libkobservice_tests
    zuvi_values_tests ferrox_dev_tests)
  local binaries=("${tests[@]%%[@:]*}")
  step "configuring the thread-sanitizer build" cmake -S "$ROOT" -B "$TSAN_BUILD" -G Ninja "${SANITIZER_CONFIG[@]}" \
    -DKOB_SANITIZE_THREAD=ON -DZUVI_STRESS_CALLS=1000
  cmake --build "$TSAN_BUILD" --target "${binaries[@]}"
  log "running the network module's, call machinery's, connections', child processes', service's, service runners', database layer's, kept large blocks', mapped blocks' and freed memory's concurrency tests under the thread sanitizer"
  run_side_by_side "$TSAN_BUILD" "$TSAN_BUILD/outputs" \
    -u KOB_TEST_PG -u KOB_TEST_MYSQL -u KOB_TEST_ODBC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    -- "${tests[@]}"
  if [ ${#FAILED[@]} -ne 0 ]; then
    log "failed under the thread sanitizer: ${FAILED[*]}"
    trap - ERR
    exit 1
  fi
}

# The service's, the database layer's and the call machinery's tests once
# more under the address and undefined-behaviour sanitizers, in a
# configuration of their own (build-asan/), with a smaller stress run and
# the database servers started; the first report ends the binary and fails
# the run, also one from a child process a test starts (each report is
# written to build-asan/reports/). Leaks are reported but for those
# cmake/lsan.supp names with its reasons.
ASAN_BUILD=$ROOT/build-asan
run_address_sanitizer() {
  local tests=(kobdb_tests libkobservice_service_tests@4
    kobinterface_tests kobinterface_endtoend_tests zuvi_connection_tests kobdb_concurrency_tests
    zuvi_childprocess_tests dbkit_tests zuvi_core_tests zuvi_heartbeat_tests zuvi_handshake_tests
    libkobservice_tests jsonenc_tests binenc_tests zuvi_values_tests zuvi_objects_tests jsonenc_wire_tests)
  local binaries=("${tests[@]%%[@:]*}")
  step "configuring the address-sanitizer build" cmake -S "$ROOT" -B "$ASAN_BUILD" -G Ninja "${SANITIZER_CONFIG[@]}" \
    -DKOB_SANITIZE=ON -DZUVI_STRESS_CALLS=1000
  cmake --build "$ASAN_BUILD" --target "${binaries[@]}"
  log "running the call machinery's, wire contract's, database layer's and service's tests under the address and undefined-behaviour sanitizers"
  local reports=$ASAN_BUILD/reports
  rm -rf "$reports"; mkdir -p "$reports"
  run_side_by_side "$ASAN_BUILD" "$ASAN_BUILD/outputs" \
    ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 log_path=$reports/asan" \
    LSAN_OPTIONS="suppressions=$ROOT/cmake/lsan.supp print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 log_path=$reports/ubsan" \
    -- "${tests[@]}"
  if [ ${#FAILED[@]} -ne 0 ] || [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/* >&2 2>/dev/null || true
    show_server_logs
    log "failed under the address and undefined-behaviour sanitizers: ${FAILED[*]:-a report above}"
    trap - ERR
    exit 1
  fi
}

# Runs one stage and logs how long it took.
stage() {  # <what> <command> [args...]
  local what=$1 start=$SECONDS; shift
  "$@"
  log "$what: done in $(( SECONDS - start )) s"
}

case "${1:-}" in
  build) install_packages; build ;;
  # The servers first, so that a failing start ends the run before the long
  # stages; the full test run comes last, so that its summary closes the
  # output. The thread-sanitizer stage runs without the servers.
  test)
    install_packages
    stage "starting the test servers" start_servers
    stage "the build" build
    stage "fuzzing" run_fuzzers
    stage "the thread-sanitizer tests" run_thread_sanitizer
    stage "the address-sanitizer tests" run_address_sanitizer
    stage "the tests" run_tests ;;
  servers)
    [ -n "${2:-}" ] || { echo "usage: $0 servers DIR" >&2; exit 2; }
    install_packages; start_servers "$(realpath -m "$2")"
    printf 'export KOB_TEST_PG=%q\nexport KOB_TEST_MYSQL=%q\nexport KOB_TEST_ODBC=%q\n' \
      "$KOB_TEST_PG" "$KOB_TEST_MYSQL" "$KOB_TEST_ODBC" >"$SERVERS_DIR/env"
    log "variables in $SERVERS_DIR/env" ;;
  bench)
    install_packages "${BENCH_PACKAGES[@]}"
    step "configuring the build" cmake -S "$ROOT" -B "$BUILD" -G Ninja
    cmake --build "$BUILD" --target peers_bench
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
