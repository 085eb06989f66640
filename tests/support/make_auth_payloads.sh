#!/usr/bin/env bash
# Makes, once per build tree, the keys and the authenticated-write payloads
# that the power-loss sweep, the model test, the services fuzzer's seeds and
# the benchmarks feed to the driver: RSA keys made with openssl, their
# certificates as signature lists (cert-to-efi-sig-list), and
# sign-efi-sig-list's payloads for PK, KEK and db. A sweep cuts the power in
# thousands of cases and a shard of it must build the same flash as every
# other, so the bytes are made here, at build time, and read as files.
#
#   make_auth_payloads.sh DIR
#
# DIR/<Key>.key, .crt and .esl for PK, KEK, DB, DB2, DB3 and Other;
# DIR/DB_DB3.esl (DB's list, then DB3's) and Big.esl (DB2's list, then DB3's
# and Other's: a db that leaves a record little room);
# DIR/<variable>.<signer>.<minute>.<value>[.append].auth for variable PK,
# KEK or db, signed by PK, KEK or Other at 2027-01-04 10:<minute>, of the
# value <value>.esl ("empty": no value, a delete) with -a when ".append":
#   PK and KEK: signers PK and Other, values PK/KEK, Other, empty;
#   db: signers PK, KEK and Other, values DB, DB2, DB_DB3, Big, empty;
#   minutes 1 to 4, and 59 for the signed deletes by PK (a TimeStamp later
#   than every other).
# DIR/catalogue lists the payloads, and is written last.
set -euo pipefail
out=${1:?usage: make_auth_payloads.sh DIR}
owner=11111111-2222-3333-4444-555555555555
work=$(mktemp -d "${out%/}.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

for key in PK KEK DB DB2 DB3 Other; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=$key/" \
    -keyout "$key.key" -out "$key.crt" 2>/dev/null
  cert-to-efi-sig-list -g "$owner" "$key.crt" "$key.esl" >/dev/null
done
cat DB.esl DB3.esl >DB_DB3.esl
cat DB2.esl DB3.esl Other.esl >Big.esl
: >empty.esl

sign() {  # variable signer minute value append
  local name="$1.$2.$3.$4" flag=""
  if [ "$5" = 1 ]; then
    name+=.append
    flag=-a
  fi
  sign-efi-sig-list $flag -t "2027-01-04 10:$(printf %02d "$3"):00" -k "$2.key" -c "$2.crt" "$1" "$4.esl" \
    "$name.auth" >/dev/null
  echo "$name.auth" >>catalogue.tmp
}

for minute in 1 2 3 4; do
  for append in 0 1; do
    for variable in PK KEK; do
      own=$variable
      for signer in PK Other; do
        for value in "$own" Other empty; do sign "$variable" "$signer" "$minute" "$value" "$append"; done
      done
    done
    for signer in PK KEK Other; do
      for value in DB DB2 DB_DB3 Big empty; do sign db "$signer" "$minute" "$value" "$append"; done
    done
  done
done
for variable in PK KEK db; do sign "$variable" PK 59 empty 0; done

mv catalogue.tmp catalogue
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -r "$work" "$out"
