#!/usr/bin/env bash
# The install layout a desktop needs: `cmake --install` of this build into a scratch prefix
# lays out both programs, the desktop entry, the icon and the AppStream metadata, and the
# installed proxy runs from there. The metadata passes appstreamcli where it is installed.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

ID=dev.quillgate.Quillgate
PREFIX=$WORK/prefix
if ! cmake --install "$QG_BINARY_DIR" --prefix "$PREFIX" >"$WORK/install.log" 2>&1; then
    fail "cmake --install into a scratch prefix" "$(tail -5 "$WORK/install.log")"; finish; exit
fi
pass "cmake --install into a scratch prefix"

for f in bin/quillgate-proxy share/applications/$ID.desktop \
         share/icons/hicolor/scalable/apps/$ID.svg share/metainfo/$ID.metainfo.xml; do
    check "installed: $f" test -s "$PREFIX/$f"
done
if [[ -f $QG_BINARY_DIR/bin/quillgate ]]; then
    check "installed: bin/quillgate" test -x "$PREFIX/bin/quillgate"
fi
expect_eq "the installed proxy runs from the prefix" \
    "quillgate-proxy $(sed -n 's/^project(Quillgate VERSION \([0-9.]*\).*/\1/p' "$QG_SOURCE_DIR/CMakeLists.txt")" \
    "$("$PREFIX/bin/quillgate-proxy" --version 2>&1)"

desktop=$PREFIX/share/applications/$ID.desktop
expect_eq "the desktop entry starts the installed program" "Exec=quillgate" "$(grep '^Exec=' "$desktop")"
expect_eq "the desktop entry names the installed icon" "Icon=$ID" "$(grep '^Icon=' "$desktop")"
expect_contains "the metadata launches the desktop entry" \
    "<launchable type=\"desktop-id\">$ID.desktop</launchable>" "$(cat "$PREFIX/share/metainfo/$ID.metainfo.xml")"

if command -v appstreamcli >/dev/null; then
    check "appstreamcli validates the metadata" \
        appstreamcli validate --no-net "$PREFIX/share/metainfo/$ID.metainfo.xml"
else
    skip "appstreamcli validates the metadata" "appstreamcli is not installed (package appstream)"
fi

finish
