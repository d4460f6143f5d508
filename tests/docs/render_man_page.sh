#!/bin/sh
# Renders a manual page with man and with groff (every warning on) and fails on any warning or
# on a page that renders empty.
# usage: render_man_page.sh PAGE
page=$1
errors=$(mktemp) || exit 1
trap 'rm -f "$errors"' EXIT
fail=0
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>"$errors" </dev/null)
if [ -s "$errors" ] || [ -z "$text" ]; then
    printf 'man -l %s:\n' "$page"
    cat "$errors"
    fail=1
fi
warnings=$(groff -ww -z -t -man "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf 'groff -ww %s:\n%s\n' "$page" "$warnings"
    fail=1
fi
exit $fail
