#!/bin/sh
# Stands in for the dialog interpreter in end-to-end builds. Called as
# fake_dialog.sh -e '<script>'. Appends the script to $E2E_DIALOG_LOG (when
# set) and answers the way $E2E_DIALOG_ANSWER says ("Evet" for yes; unset or
# empty prints nothing, which the launcher reads as no).
if [ -n "$E2E_DIALOG_LOG" ]; then
  printf '%s\n' "$2" >> "$E2E_DIALOG_LOG"
fi
if [ -n "$E2E_DIALOG_ANSWER" ]; then
  printf 'button returned:%s\n' "$E2E_DIALOG_ANSWER"
fi
