#!/bin/sh
# Stands in for the system's dialog interpreter in the demo launcher on
# systems without one: shows the alert's script on the terminal and answers
# "Evet" (yes), or what DEMO_DIALOG_ANSWER says ("" answers no).
# Called as: dialog.sh -e '<script>'
printf '[dialog] %s\n' "$2" >&2
if [ "${DEMO_DIALOG_ANSWER-Evet}" != "" ]; then
  printf 'button returned:%s\n' "${DEMO_DIALOG_ANSWER-Evet}"
fi
