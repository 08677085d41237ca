#!/usr/bin/env bash
# Starts a private MariaDB server on loopback for the tests and prints the
# environment that points the tests at it. Usage:
#   eval "$(scripts/mariadb.sh start DIR)"   ...   scripts/mariadb.sh stop DIR
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

if [[ $cmd == stop ]]; then
  if [[ -f $dir/run/mariadb.pid ]]; then
    kill "$(cat "$dir/run/mariadb.pid")" 2>/dev/null || true
    for _ in $(seq 1 100); do [[ -f $dir/run/mariadb.pid ]] || break; sleep 0.1; done
  fi
  rm -rf "$dir"
  exit 0
fi

mkdir -p "$dir"/{data,run,log}
as_root=0
[[ $(id -u) -eq 0 ]] && as_root=1
user_args=()
if [[ $as_root -eq 1 ]]; then
  chown -R mysql:mysql "$dir"
  chmod 755 "$dir"
  user_args=(--user=mysql)
fi
mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$dir/data" \
  --auth-root-authentication-method=socket --skip-test-db >"$dir/log/install.log" 2>&1

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sock="$dir/run/mariadb.sock"
mariadbd --no-defaults "${user_args[@]}" --datadir="$dir/data" --socket="$sock" --pid-file="$dir/run/mariadb.pid" \
  --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --character-set-server=utf8mb4 \
  --collation-server=utf8mb4_unicode_ci --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 \
  --log-error="$dir/log/error.log" >/dev/null 2>&1 &

for _ in $(seq 1 150); do
  if mariadb --no-defaults --socket="$sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then break; fi
  sleep 0.1
done
pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER 'velso_test'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO 'velso_test'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
echo "export VELSO_TEST_MYSQL_HOST=127.0.0.1 VELSO_TEST_MYSQL_PORT=$port VELSO_TEST_MYSQL_USER=velso_test VELSO_TEST_MYSQL_PASSWORD=$pw VELSO_TEST_MYSQL_SOCKET=$sock"
