#!/bin/sh
# Converts the LibreOffice Writer sources lo/*.fodt into the RTF templates lo/*.rtf that the
# report tests fill (LibreOffice writes them as a user's Writer saves RTF). Run it after changing
# a source; the RTF files are kept in the tree so that the tests do not convert them each time.
set -e
cd "$(dirname "$0")/lo"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
soffice "-env:UserInstallation=file://$profile" --headless --convert-to rtf ${1:-*.fodt}
