#!/bin/sh
# Doxygen's input filter: a header's plain // comment lines become /// documentation comments
# (a //-comment at the end of a line of code becomes ///<, documenting that member). Section rules
# ("// ---- queries ----") stay plain comments, so they do not become part of the next item's text.
exec sed -e '/^[[:space:]]*\/\/ ----/b' \
         -e 's|^\([[:space:]]*\)//\([^/]\)|\1///\2|' -e 's|^\([[:space:]]*\)//$|\1///|' \
         -e 's|\([;,{]\)[[:space:]]*//\([^/]\)|\1 ///<\2|' "$1"
