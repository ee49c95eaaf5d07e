#!/bin/sh
# Doxygen's input filter: a header's plain // comment lines become /// documentation comments
# (a //-comment at the end of a line of code becomes ///<, documenting that member). The comment
# that opens a header describes the file, so it documents the file's page (rather than whatever
# follows it): the `#pragma once` right after it becomes its @file line, which keeps every line
# number as it is in the header. Section rules ("// ---- queries ----") stay plain comments, so
# they do not become part of the next item's text.
exec awk '
  NR == 1 && /^\/\// { head = 1 }
  head && /^#pragma once$/ { print "/// @file"; head = 0; next }
  /^[[:space:]]*\/\/ ----/ { print; next }
  {
    if (match($0, /^[[:space:]]*\/\/[^\/]/) || match($0, /^[[:space:]]*\/\/$/)) {
      sub(/\/\//, "///")
    } else if (match($0, /[;,{][[:space:]]*\/\/[^\/]/)) {
      pre = substr($0, 1, RSTART)
      rest = substr($0, RSTART + 1)
      sub(/^[[:space:]]*\/\//, "", rest)
      $0 = pre " ///<" rest
    }
    print
  }' "$1"
