#!/bin/sh
# Builds the sample root file system: an ext4 image of exactly SIZE bytes holding a small tree.
# Byte for byte the same on every run and machine: fixed UUID and hash seed, a fixed clock for
# the file system's own times, and owner, mode and times of every file set explicitly.
#   make_rootfs.sh MKE2FS DEBUGFS SIZE WORKDIR OUT
set -eu
mke2fs=$1 debugfs=$2 size=$3 work=$4 out=$5
stamp=1556582400            # 2019-04-30 00:00:00 UTC
stamp_fs=20190430000000
export E2FSPROGS_FAKE_TIME=$stamp
export LC_ALL=C TZ=UTC

tree=$work/tree
rm -rf "$tree"
mkdir -p "$tree"
cd "$tree"
mkdir -p bin sbin dev proc sys tmp root etc/init.d
printf 'kest\n' > etc/hostname
printf 'proc\t/proc\tproc\tdefaults\t0\t0\nsysfs\t/sys\tsysfs\tdefaults\t0\t0\ntmpfs\t/tmp\ttmpfs\tdefaults\t0\t0\n' > etc/fstab
printf '#!/bin/sh\nmount -a\nhostname -F /etc/hostname\n' > etc/init.d/rcS
printf 'Sample root file system of the programmer'"'"'s default image set.\n' > README
chmod 0755 bin sbin dev proc sys etc etc/init.d etc/init.d/rcS
chmod 1777 tmp
chmod 0700 root
chmod 0644 etc/hostname etc/fstab README
paths=$(find . -mindepth 1 | sort | sed 's|^\.||')
cd - >/dev/null

rm -f "$out.tmp"
"$mke2fs" -q -F -t ext4 -b 4096 -L rootfs \
  -U 6b657374-7266-4000-8000-000000000001 \
  -E hash_seed=6b657374-7266-4000-8000-000000000002,root_owner=0:0 \
  -d "$tree" "$out.tmp" "$((size / 1024))k" >/dev/null

# mke2fs copies owners and the change time from the build tree; pin them.
cmds=$work/debugfs.cmds
: > "$cmds"
for p in / $paths; do
  for f in uid gid; do echo "sif $p $f 0" >> "$cmds"; done
  for f in atime ctime mtime crtime; do echo "sif $p $f $stamp_fs" >> "$cmds"; done
done
"$debugfs" -w -f "$cmds" "$out.tmp" >/dev/null 2>"$work/debugfs.log"
if grep -v '^debugfs ' "$work/debugfs.log" | grep -q .; then
  cat "$work/debugfs.log" >&2
  exit 1
fi

got=$(wc -c < "$out.tmp")
if [ "$got" -ne "$size" ]; then
  echo "make_rootfs.sh: image is $got bytes, not $size" >&2
  exit 1
fi
mv "$out.tmp" "$out"
