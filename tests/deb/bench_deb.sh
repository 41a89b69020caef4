#!/bin/sh
# velmora-bench deb on a small tree, read back by dpkg-deb.
set -eu
BENCH=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/src/icons"
printf '#!/bin/sh\necho hi\n' > "$T/src/tool"
chmod 755 "$T/src/tool"
printf 'png' > "$T/src/icons/tool.png"

"$BENCH" deb "$T/src" --name tool --icon "$T/src/icons/tool.png" --exec "$T/src/tool" \
    --arch amd64 --desc "$(printf 'A tool\nsecond line')" > "$T/log"
for line in 开始原生打包... 正在生成控制文件... 正在组装 打包成功！; do
    grep -q -- " - $line" "$T/log" || { echo "missing log line $line"; cat "$T/log"; exit 1; }
done
dpkg-deb --info "$T/src/tool.deb" > "$T/info"
grep -qx ' Package: tool' "$T/info"
grep -qx ' Version: 1.0.0' "$T/info"
grep -qx ' Architecture: amd64' "$T/info"
grep -qx ' Maintainer: Your Name <you@example.com>' "$T/info"
grep -qx '  second line' "$T/info"
dpkg-deb --contents "$T/src/tool.deb" > "$T/contents"
grep -q 'root/root .* opt/tool/tool$' "$T/contents"
grep -q 'root/root .* usr/share/applications/tool.desktop$' "$T/contents"
dpkg-deb --fsys-tarfile "$T/src/tool.deb" | tar -xOf - usr/share/applications/tool.desktop > "$T/desktop"
grep -qx 'Name=tool' "$T/desktop"
grep -qx 'Exec=/opt/tool/tool' "$T/desktop"
grep -qx 'Icon=/opt/tool/icons/tool.png' "$T/desktop"

# A refusal: exit 1, the window's text, nothing written.
rm "$T/src/tool.deb"
if "$BENCH" deb "$T/src" --name 'bad name' --icon "$T/src/icons/tool.png" > "$T/out" 2> "$T/err"; then
    echo "bad name accepted"; exit 1
fi
grep -qx '包名无效：bad name' "$T/err"
[ ! -s "$T/out" ] && [ ! -e "$T/src/bad name.deb" ]

# Fields that would give a package dpkg refuses or a broken one: exit 1 with the window's text,
# nothing written.
mkdir "$T/src/icons/dir.png"
tree() { find "$T/src" -printf '%p %y %s %T@\n' | sort; }
tree > "$T/tree"
refused() { # message, then the options that give it
    msg=$1
    shift
    if "$BENCH" deb "$T/src" --name tool --icon "$T/src/icons/tool.png" "$@" > "$T/out" 2> "$T/err"; then
        echo "accepted: $*"; exit 1
    fi
    printf '%s\n' "$msg" | cmp -s - "$T/err" || { echo "for $*:"; cat "$T/err"; exit 1; }
    [ ! -s "$T/out" ] && tree | cmp -s - "$T/tree" ||
        { echo "wrote something for $*"; exit 1; }
}
refused '架构无效：' --arch ''
refused '架构无效：any' --arch any
refused '此字段不能包含换行：版本' --version "$(printf '1.0\nx')"
refused '描述的第一行不能为空！' --desc '   '
refused '描述的第一行不能为空！' --desc "$(printf '\f\nsecond')"
refused "图标文件不存在：$T/src/icons/gone.png" --icon "$T/src/icons/gone.png"
refused "图标文件不存在：$T/src/icons/dir.png" --icon "$T/src/icons/dir.png"
refused '请填维护者！' --maintainer ' '
refused '请填维护者！' --maintainer "$(printf '\343\200\200\t')"
long=$(printf '%0239d' 0)
refused "包名过长：$(printf '%032d' 0)…" --name "$long"
"$BENCH" deb --help | grep -q -- '--installdir'
echo ok
