#!/usr/bin/env bash
# Writes the seed corpus of dc09_parse_fuzz: valid plain frames and frames enciphered by the
# openssl tool (AES-CBC, zero IV, key 000102..1F as in the fuzz target).
set -euo pipefail
cd "$(dirname "$0")"
out=corpus
mkdir -p "$out"
key=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
stamp=_13:05:22,03-14-2024

crc16() { # CRC-16/ARC of the bytes on stdin, as four upper-case hex digits
    local crc=0 byte bit
    for byte in $(od -An -v -tu1); do
        for bit in 0 1 2 3 4 5 6 7; do
            if (( ((byte >> bit) ^ crc) & 1 )); then crc=$(( (crc >> 1) ^ 0xA001 )); else crc=$(( crc >> 1 )); fi
        done
    done
    printf '%04X' "$crc"
}

frame() { # name body: LF, CRC, LEN, body, CR
    local name=$1 body=$2
    printf '\n%s%04X%s\r' "$(printf '%s' "$body" | crc16)" "${#body}" "$body" >"$out/$name"
}

encrypted() { # name id key_bits header text
    local name=$1 id=$2 bits=$3 header=$4 text="|$5" pad
    pad=$(( 16 - ${#text} % 16 ))
    local plain
    plain="$(printf '%*s' "$pad" '' | tr ' ' 'A')$text"
    local hex
    hex=$(printf '%s' "$plain" |
        openssl enc "-aes-$bits-cbc" -K "${key:0:$((bits / 4))}" -iv 00000000000000000000000000000000 -nopad |
        od -An -v -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')
    frame "$name" "\"$id\"$header[$hex"
}

frame plain_adm_cid '"ADM-CID"0012R1L1#1234[#1234|1401 01 001]'
frame plain_adm_cid_trailer "\"ADM-CID\"0013R12L3#ABCD[#ABCD|3130 07 123][Q45][B10.0.0.1]$stamp"
frame plain_null "\"NULL\"0014R1L1#1234[]$stamp"
encrypted aes128_adm_cid '*ADM-CID' 128 0015R1L1#1234 "#1234|1401 01 001][Q7]$stamp"
encrypted aes192_adm_cid '*ADM-CID' 192 0016R1L1#1234 "#1234|1130 02 015]$stamp"
encrypted aes256_adm_cid '*ADM-CID' 256 0017R1L1#1234 "#1234|1401 01 001][Q45][B192.168.1.20]$stamp"
encrypted aes256_null '*NULL' 256 0018R1L1#1234 "]$stamp"
