#!/usr/bin/env bash
# Regenerates the binary seeds of fuzz/corpus/record_road from text-format batches (protoc
# --encode with the schemas of proto/). Each seed is two set-up bytes of the harness (flags, then
# the inventory's salt) followed by the encoded EventInfoMsg. The text seeds of the other harnesses
# are kept by hand.
#
#   fuzz/make-seeds.sh                 the checked-in seeds
#   fuzz/make-seeds.sh --large DIR     batches at the record road's limits (1 MiB per record,
#                                      10,000 alerts per batch) into DIR, for scripts/fuzz.sh's
#                                      1 MiB run; a MiB each, so made when needed, not kept
set -euo pipefail
cd "$(dirname "$0")/.."
large=0
out=fuzz/corpus/record_road
if [[ ${1:-} == --large ]]; then
  large=1
  out=${2:?--large needs a directory}
elif (($#)); then
  echo "make-seeds.sh: unknown argument '$1'" >&2
  exit 2
fi
mkdir -p "$out"

errors=$(mktemp)
full=$(mktemp)
trap 'rm -f "$errors" "$full"' EXIT

# The batch in text format on standard input, encoded; protoc's warnings about the schemas (no
# syntax line) and the invalid UTF-8 that some seeds carry on purpose are shown only on failure.
encode() {
  protoc --encode=ids.EventInfoMsg -I proto proto/ids_event.proto 2>"$errors" || {
    cat "$errors" >&2
    return 1
  }
}

# seed NAME FLAGS SALT: the batch in text format on standard input.
seed() {
  local name=$1 flags=$2 salt=$3
  {
    printf "\\x$(printf %02x "$flags")\\x$(printf %02x "$salt")"
    encode
  } >"$out/$name"
}

# Batches at the limits of the record road: a host record of at most 1 MiB (kMaxHostRecordBytes)
# and at most 10,000 alerts (kMaxAlertsPerBatch); each limit exactly and one over it.
if ((large)); then
  # One alert whose signature name takes `len` bytes.
  named_batch() {
    printf 'site_uuid { left: 1 right: 2 }\nevent_info {\n'
    printf '  source_ip_address { ipv4: 1 } destination_ip_address { ipv4: 2 }\n'
    printf '  event_time: 1750000000 signature_name: "'
    head -c "$1" /dev/zero | tr '\0' n
    printf '"\n}\n'
  }
  for want in 1048576 1048577; do
    len=$((want - 64))
    # The length prefixes grow with the name; a few rounds settle them.
    for _ in 1 2 3 4; do
      len=$((len + want - $(named_batch "$len" | encode | wc -c)))
    done
    named_batch "$len" | seed "record_of_$want" 0x01 1
  done

  # The hostile record of the first round: an "IPv6" field of 600,000 bytes among plain alerts.
  {
    printf 'ids_data_source: 2\nevent_info {\n  source_ip_address { ipv6: "'
    head -c 600000 /dev/zero | tr '\0' a
    printf '" }\n  destination_ip_address { ipv4: 1 } event_time: 1750000000\n}\n'
    printf 'event_info { source_ip_address { ipv4: 3 } destination_ip_address { ipv4: 4 }'
    printf ' event_time: 1750000001 }\n'
  } | seed long_ipv6 0x03 2

  # Alerts without a destination, which end the batch at its first: converting 10,000 alerts
  # would take seconds per run under the sanitizers.
  for alerts in 10000 10001; do
    for ((i = 0; i < alerts; ++i)); do
      printf 'event_info { source_ip_address { ipv4: %d } event_time: 1750000000 }\n' "$i"
    done | seed "alerts_$alerts" 0x02 3
  done
  exit 0
fi

# The golden batch with its own site: full alert, millisecond time, IPv6 source.
site_batch='
tn_uuid { left: 0x0123456789abcdef right: 0xfedcba9876543210 }
site_uuid { left: 0x3c1f0b628d7e4a5b right: 0x9f216e0d4c7a9b13 }
ids_data_source: 2
event_info {
  signature_id: 101 signature_name: "ET SCAN a<b&c"
  source_ip_address { ipv4: 167837707 } destination_ip_address { ipv4: 134744072 }
  source_port: 443 destination_port: 51000
  flow_dir_similar_to_attack: true flow_direction_inbound: false
  protocol: "TCP" app_protocol: "tls" event_time: 1750000000 severity: 3 count: 1
  vm_uuid: "vm-web-1" rule_id: 1001 user_id: "u1" vnic_index: 4 lsp_uuid: "lsp-1"
  bytes_toserver: 10 bytes_toclient: 20
  metadata { key: "detector_id" value: "7" }
  metadata { key: "foo" value: "bar" }
  metadata { key: "http_url" value: "/x" }
  profile_id: "p1" effective_action: 1
}
event_info {
  signature_id: 102
  source_ip_address { ipv4: 167837717 } destination_ip_address { ipv4: 167837707 }
  source_port: 5432 destination_port: 40000 protocol: "UDP" event_time: 1750000001234
  dest_ip_mask: 1
  metadata { key: "http_hostname" value: "db.local" }
}
event_info {
  signature_id: 103
  source_ip_address { ipv6: "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x09" }
  destination_ip_address { ipv4: 168364297 }
  event_time: 1750000002 source_ip_mask: 2 effective_action: 2
  logical_router_id { left: 0xaabbccddeeff0011 right: 0x2233445566778899 }
  pcap_id { left: 0 right: 0x10 }
}'
seed site_batch 0 1 <<<"$site_batch"
seed site_batch_batched_cached 3 2 <<<"$site_batch"
seed site_batch_filtered_own 0x1f 3 <<<"$site_batch"
seed site_batch_filtered_out 0x08 4 <<<"$site_batch"
seed site_batch_producer_fails 0x21 5 <<<"$site_batch"

# The golden batch without a site: the default site, one end of each flow local.
default_site_batch='
tn_uuid { left: 0 right: 2 }
ids_data_source: 1
event_info {
  signature_id: 201 flow_direction_inbound: true flow_dir_similar_to_attack: true
  vm_uuid: "vm-local-9" severity: 2 event_time: 1750000100
  source_ip_address { ipv4: 167903239 } destination_ip_address { ipv4: 3232235781 }
}
event_info {
  signature_id: 202 flow_direction_inbound: true event_time: 1750000200
  source_ip_address { ipv4: 3232235781 } destination_ip_address { ipv4: 167837707 }
}'
seed default_site_batch 0 6 <<<"$default_site_batch"
seed default_site_batch_debug 0x07 7 <<<"$default_site_batch"

# Alerts that stop a batch: no destination, no time, a time in the future, a time before 1970.
seed missing_destination 0 8 <<<'
event_info { source_ip_address { ipv4: 1 } event_time: 1750000000 }'
seed missing_time 0 9 <<<'
event_info { source_ip_address { ipv4: 1 } destination_ip_address { ipv4: 2 } }'
seed future_time 0x40 10 <<<'
site_uuid { left: 1 right: 2 }
event_info {
  source_ip_address { ipv4: 1 } destination_ip_address { ipv4: 2 } event_time: 1900000000
}'
seed negative_time 0x01 11 <<<'
event_info {
  source_ip_address { ipv4: 1 } destination_ip_address { ipv4: 2 }
  event_time: 18446744073709551000
}'

# Addresses of every length, out-of-table numbers and invalid UTF-8 in the texts.
seed odd_fields 0x02 12 <<<'
ids_data_source: 9
event_info {
  source_ip_address { ipv6: "\x0a\x01" } destination_ip_address { ipv6: "" }
  event_time: 1750000000 effective_action: -1 session_direction: 7
  signature_name: "\xff\xfe<script>\u2028" vm_uuid: "\xc3" user_id: "\x00\x1f"
  metadata { key: "http_url" value: "\xe2\x80" }
}
event_info {
  source_ip_address { ipv6: "\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\x01" }
  destination_ip_address { ipv6: "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0" }
  event_time: 1750000000123
}
event_info {
  source_ip_address { } destination_ip_address { ipv4: 4294967295 ipv6: "\x01\x02\x03\x04" }
  event_time: 0
}'
seed empty_batch 0 0 </dev/null

# Truncated forms of the golden batch.
encode <<<"$site_batch" >"$full"
for cut in 7 60 150; do
  { printf '\x00\x0d'; head -c "$cut" "$full"; } >"$out/site_batch_cut_$cut"
done
