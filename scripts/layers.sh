#!/bin/sh
# Prints every include of the program's sources that runs up the layers and
# exits 1 when there is one. The layers, top to bottom: app; api and ask
# (which may include each other's headers); index; platform; common. Inside
# index/, its parts rank the same way: conversation; digest (the parser and
# the pass); search and live; transcript, the reading every part shares.
cd "$(dirname "$0")/.."
rank() {
  case "$1" in
    app) echo 50 ;; api | ask) echo 40 ;;
    index/conversation) echo 34 ;; index/digest) echo 33 ;; index/search | index/live) echo 32 ;;
    index/transcript) echo 31 ;;
    platform) echo 20 ;; common) echo 10 ;; *) echo 0 ;;
  esac
}
# The layer of a path: its folder, or for index/ its part.
layer() {
  case "$1" in
    index/*/*) echo "$1" | cut -d/ -f1-2 ;;
    *) echo "${1%%/*}" ;;
  esac
}
status=0
for file in app/* api/* ask/* index/*/* platform/* common/*; do
  here=$(layer "$file")
  from=$(rank "$here")
  for target in $(sed -n 's/^#include "\([a-z_/]*\)\/[a-z_]*\.h".*/\1/p' "$file"); do
    to=$(rank "$target")
    if [ "$to" -gt "$from" ] || { [ "$to" -eq "$from" ] && [ "$target" != "$here" ] && [ "$to" -ne 40 ]; }; then
      echo "$file includes $target/"
      status=1
    fi
  done
done
exit $status
