#!/bin/sh
# Prints every include of the program's sources that runs up the layers
# (app > api, ask > index > platform > common) and exits 1 when there is one.
cd "$(dirname "$0")/.."
rank() {
  case "$1" in
    app) echo 5 ;; api | ask) echo 4 ;; index) echo 3 ;; platform) echo 2 ;; common) echo 1 ;; *) echo 0 ;;
  esac
}
status=0
for file in app/* api/* ask/* index/* platform/* common/*; do
  from=$(rank "${file%%/*}")
  for target in $(sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' "$file"); do
    to=$(rank "$target")
    if [ "$to" -gt "$from" ] || { [ "$to" -eq "$from" ] && [ "$target" != "${file%%/*}" ] && [ "$to" -ne 4 ]; }; then
      echo "$file includes $target/"
      status=1
    fi
  done
done
exit $status
