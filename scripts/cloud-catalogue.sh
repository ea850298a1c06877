#!/usr/bin/env bash
# Offers the cloud image that scripts/cloud-image.sh built as an entry of the
# installed tree's signed image catalogue, served from this machine, so the
# New Virtual Machine sheet lists it as it lists a vendor's and a VM made from
# it takes the same road (download, digest check, conversion, template, seed
# disc, first boot with cloud-init): for a machine with no way out to vendors.
#
#   scripts/cloud-catalogue.sh [installed tree] [port]
#
# The installed tree defaults to build/release/Corvane.app (scripts/run.sh's),
# the port to 8741 on 127.0.0.1. The catalogue gets the entry "debian-12-local"
# beside the shipped ones and is signed again with the build's test key (a
# tree built with a release key can't take it). The image is served over plain
# http on loopback, which the service accepts only for an entry whose digest
# the signed catalogue pins; the script serves until it is interrupted.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$here/build/release/Corvane.app}
port=${2:-8741}
image_dir=$here/build/cloud-image
image=$image_dir/debian-12-arm64.qcow2
key=$here/service/images/testdata/catalog-test-key.pem
catalogue=$tree/Contents/SharedSupport/CloudImageCatalog

[ -d "$catalogue" ] || { echo "$catalogue isn't there: build the installed tree first (scripts/run.sh)." >&2; exit 1; }
if [ ! -f "$image" ]; then
  "$here/scripts/cloud-image.sh" "$image_dir"
  [ -f "$image" ] || exit 0  # the script said why there is none
fi
[[ "$port" =~ ^[0-9]+$ ]] || { echo "The port must be a number." >&2; exit 2; }

digest=$(sha256sum "$image" | cut -d' ' -f1)
# The shipped catalogue is kept as it came, once, and the entry added to it.
[ -f "$catalogue/catalog.shipped.json" ] || cp "$catalogue/catalog.json" "$catalogue/catalog.shipped.json"
python3 - "$catalogue/catalog.shipped.json" "$catalogue/catalog.json.new" "$digest" "$port" << 'PY'
import json, sys
shipped, out, digest, port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
with open(shipped) as f:
    catalogue = json.load(f)
base = "http://127.0.0.1:%s" % port
catalogue["images"] = [e for e in catalogue["images"] if e.get("id") != "debian-12-local"] + [{
    "id": "debian-12-local", "name": "Debian 12 (built on this machine)", "family": "debian",
    "version": "12", "arch": "arm64", "url": base + "/debian-12-arm64.qcow2",
    "digest": "sha256:" + digest,
    "aliases": ["debian-local"], "note": "scripts/cloud-image.sh"}]
with open(out, "w") as f:
    json.dump(catalogue, f, indent=2)
    f.write("\n")
PY
openssl pkeyutl -sign -rawin -inkey "$key" -in "$catalogue/catalog.json.new" -out "$catalogue/catalog.json.sig.bin"
openssl base64 -A -in "$catalogue/catalog.json.sig.bin" > "$catalogue/catalog.json.sig.new"
echo >> "$catalogue/catalog.json.sig.new"
rm -f "$catalogue/catalog.json.sig.bin"
mv "$catalogue/catalog.json.new" "$catalogue/catalog.json"
mv "$catalogue/catalog.json.sig.new" "$catalogue/catalog.json.sig"
echo "The catalogue of $tree lists \"debian-12-local\"; serving $image_dir on http://127.0.0.1:$port (Ctrl-C ends it)."
exec python3 -m http.server --bind 127.0.0.1 --directory "$image_dir" "$port"
