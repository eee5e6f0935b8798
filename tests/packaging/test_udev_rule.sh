#!/bin/bash
# Runs the real udev rule engine (udevadm test) over emulated devices (umockdev) with our rule
# in place of /etc/udev/rules.d, inside a private mount namespace, and checks what each kind of
# device ends up with: the uaccess tag applied by the seat rules, and ModemManager's ignore flag.
#
# usage: test_udev_rule.sh RULE_FILE DEVICE_KINDS_PROGRAM
# The ids of our devices come from the device kinds table (corvellian-device-kinds ids).
# Exit 77 (skipped) when the tools or a mount namespace are not available.
set -euo pipefail

rule=${1:?rule file}
kinds=${2:?corvellian-device-kinds}
skip() { echo "SKIP: $*"; exit 77; }

for tool in udevadm umockdev-run unshare mount; do
  command -v "$tool" >/dev/null || skip "$tool is missing (apt install udev umockdev util-linux)"
done
[ -f /usr/lib/udev/rules.d/73-seat-late.rules ] || skip "the seat rules (73-seat-late.rules, package systemd) are missing"

# The mount namespace: as root a plain one, otherwise a user namespace where we are root.
if unshare -m true 2>/dev/null; then
  ns=(unshare -m)
elif unshare -rm true 2>/dev/null; then
  ns=(unshare -rm)
else
  skip "cannot create a mount namespace here (needs root or unprivileged user namespaces)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/rules"
cp "$rule" "$work/rules/"
name=$(basename "$rule")

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Writes a umockdev description of a USB CDC-ACM device vid:pid with its tty ttyACM0.
describe() {
  local vid=$1 pid=$2 usb=/devices/pci0000:00/0000:00:14.0/usb1/1-2
  cat <<EOF
P: $usb
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/005
E: MAJOR=189
E: MINOR=4
E: PRODUCT=$vid/$pid/100
A: idVendor=$vid
A: idProduct=$pid
A: busnum=1
A: devnum=5

P: $usb/1-2:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
E: DRIVER=cdc_acm
A: bInterfaceClass=02

P: $usb/1-2:1.0/tty/ttyACM0
N: ttyACM0
E: SUBSYSTEM=tty
E: DEVNAME=/dev/ttyACM0
E: MAJOR=166
E: MINOR=0
EOF
}

# Prints udevadm test's output for one device of the description, with our rule installed. A
# private /run keeps the host's udev database out of it, and it out of the host's.
run_udev() {
  local description=$1 action=$2 syspath=$3
  "${ns[@]}" sh -c 'mount --bind "$1" /etc/udev/rules.d && mount -t tmpfs tmpfs /run && mkdir /run/udev &&
      exec umockdev-run -d "$2" -- udevadm test --action="$3" "$4"' \
    sh "$work/rules" "$description" "$action" "$syspath" 2>&1
}

tty=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0
usbdev=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2

# Every id of ours, on a tty and on the USB device itself; then ids that are not ours, and a removal.
mapfile -t ours < <("$kinds" ids)
[ "${#ours[@]}" -gt 0 ] || { echo "FAIL: $kinds printed no ids"; exit 1; }
read -r first_name first_vid first_pid <<<"${ours[0]}"
unknown_pid=1234
for id in "${ours[@]}"; do
  read -r _ vid pid <<<"$id"
  [ "$vid:$pid" != "$first_vid:$unknown_pid" ] || { echo "FAIL: $vid:$pid is ours, pick another unknown id"; exit 1; }
done

# what        vid   pid   action device  uaccess mm-ignore
cases=()
for id in "${ours[@]}"; do
  read -r what vid pid <<<"$id"
  cases+=("$what $vid $pid add tty yes yes" "$what $vid $pid add usb no yes")
done
cases+=(
  "unknown     $first_vid  $unknown_pid  add    tty     no      no"
  "foreign     2341  0043  add    tty     no      no"
  "foreign     2341  $first_pid  add    tty     no      no"
  "$first_name  $first_vid  $first_pid  remove tty     no      no"
)

for row in "${cases[@]}"; do
  read -r what vid pid action device want_uaccess want_ignore <<<"$row"
  label="$what $vid:$pid $action $device"
  before=$failures
  describe "$vid" "$pid" >"$work/device.umockdev"
  if [ "$device" = tty ]; then syspath=$tty; else syspath=$usbdev; fi
  out=$(run_udev "$work/device.umockdev" "$action" "$syspath") || { fail "$label: udevadm test failed"; echo "$out"; continue; }

  grep -q "Reading rules file: /etc/udev/rules.d/$name" <<<"$out" || { fail "$label: our rule was not read"; continue; }
  # Syntax problems are reported against the file and line but do not fail udevadm.
  if grep -E "$name:[0-9]+" <<<"$out" | grep -Eqi "invalid|error|unknown|ignoring"; then
    fail "$label: udev complains about the rule: $(grep -E "$name:[0-9]+" <<<"$out" | head -3)"
  fi

  tags=$(grep -E '^TAGS=' <<<"$out" | tail -1 || true)
  if [ "$want_uaccess" = yes ]; then
    [[ "$tags" == *:uaccess:* ]] || fail "$label: no uaccess tag ($tags)"
    # The seat rules run after ours and hand the node to the logged-in user.
    grep -q "73-seat-late.rules:[0-9]* RUN 'uaccess'" <<<"$out" || fail "$label: the seat rules did not apply uaccess"
  else
    [[ "$tags" != *:uaccess:* ]] || fail "$label: tagged uaccess ($tags)"
  fi

  if [ "$want_ignore" = yes ]; then
    grep -qx 'ID_MM_DEVICE_IGNORE=1' <<<"$out" || fail "$label: ModemManager is not told to ignore it"
  else
    ! grep -q '^ID_MM_DEVICE_IGNORE=' <<<"$out" || fail "$label: ModemManager ignore flag set"
  fi
  [ "$failures" -ne "$before" ] || echo "ok: $label"
done

# Access comes from the seat ACL only: the rule never widens the node's mode or group.
if grep -Ev '^\s*#' "$rule" | grep -Eq '(MODE|GROUP|OWNER)\s*:?='; then
  fail "the rule sets MODE, GROUP or OWNER"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all cases passed"
