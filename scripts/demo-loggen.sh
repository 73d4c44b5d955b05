#!/usr/bin/env bash
# Appends web-server access-log lines (combined log format) to a file, a few
# per second, until it is stopped; with a second file, an error-log line
# there for every failed request.
#   demo-loggen.sh ACCESS_LOG [ERROR_LOG]
set -euo pipefail
file=$1
errors=${2:-}
export LC_ALL=C

# The lists are read through pick, by name.
# shellcheck disable=SC2034
paths=(/ /index.html /about.html /products/ /products/widget-2000 /search?q=velstra
  /css/site.css /js/app.js /img/logo.png /api/v1/orders /api/v1/orders/4711 /login
  /favicon.ico /robots.txt /blog/2006/09/release-notes /download/velstra-1.2.1.5.tar.gz)
# shellcheck disable=SC2034
methods=(GET GET GET GET GET GET POST HEAD)
# shellcheck disable=SC2034
statuses=(200 200 200 200 200 200 200 304 304 301 404 404 500)
# shellcheck disable=SC2034
agents=("Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148"
  "curl/7.88.1" "Wget/1.21.3" "ExampleBot/2.1 (+http://127.0.0.1/bot.html)")
# shellcheck disable=SC2034
referers=("-" "-" "http://127.0.0.1/" "http://127.0.0.1/products/" "http://127.0.0.1/search?q=logs")

pick() { # pick NAME: one element of the array NAME
  local -n list=$1
  echo "${list[RANDOM % ${#list[@]}]}"
}

while :; do
  burst=$((1 + RANDOM % 3))
  for ((i = 0; i < burst; i++)); do
    ip="192.0.2.$((1 + RANDOM % 254))"
    status=$(pick statuses)
    size=$((200 + RANDOM % 48000))
    [ "$status" = 304 ] && size=0
    path=$(pick paths)
    printf -v stamp '%(%d/%b/%Y:%H:%M:%S %z)T' -1
    printf '%s - - [%s] "%s %s HTTP/1.1" %s %s "%s" "%s"\n' "$ip" "$stamp" "$(pick methods)" \
      "$path" "$status" "$size" "$(pick referers)" "$(pick agents)" >>"$file"
    if [ -n "$errors" ] && [ "$status" -ge 400 ]; then
      printf -v stamp '%(%a %b %d %H:%M:%S %Y)T' -1
      if [ "$status" = 404 ]; then
        reason="File does not exist: /srv/www${path%%\?*}"
      else
        reason="Premature end of script headers: ${path%%\?*}"
      fi
      printf '[%s] [error] [client %s] %s\n' "$stamp" "$ip" "$reason" >>"$errors"
    fi
  done
  sleep "0.$((2 + RANDOM % 7))"
done
