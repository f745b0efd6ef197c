#!/bin/sh
# The key setting of libfennic: a well-formed file outside the tree is accepted without its
# values being printed; malformed files and files inside the tree stop the configure step.
#   key_setting.sh <cmake> <source tree>
set -u
CMAKE=$1
TREE=$2
SCRIPT=$TREE/libfennic/fennicKey.cmake
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

check() { # expected-status file what
    out=$("$CMAKE" -DFENNIC_KEY_FILE="$2" -DFENNIC_SOURCE_DIR="$TREE" -P "$SCRIPT" 2>&1)
    rc=$?
    if [ "$1" = ok ] && [ $rc -ne 0 ]; then echo "refused: $3: $out"; fail=1; fi
    if [ "$1" = bad ] && [ $rc -eq 0 ]; then echo "accepted: $3"; fail=1; fi
    case "$out" in *00112233445566778899aabbccddeeff*|*0f0e0d0c0b0a09080706050403020100*)
        echo "printed a value: $3"; fail=1;;
    esac
}

printf '00112233445566778899aabbccddeeff\n0f0e0d0c0b0a09080706050403020100\n' > "$dir/good"
check ok "$dir/good" "key and IV on two lines"
printf '# product key\n00112233445566778899AABBCCDDEEFF 0f0e0d0c0b0a09080706050403020100 # iv\n' > "$dir/good2"
check ok "$dir/good2" "one line with comments"
printf '00112233445566778899aabbccddeef\n0f0e0d0c0b0a09080706050403020100\n' > "$dir/short"
check bad "$dir/short" "31 digits"
printf '00112233445566778899aabbccddeeff\n' > "$dir/one"
check bad "$dir/one" "key without IV"
printf '00112233445566778899aabbccddeefg\n0f0e0d0c0b0a09080706050403020100\n' > "$dir/nonhex"
check bad "$dir/nonhex" "not hexadecimal"
printf 'a\nb\nc\n' > "$dir/three"
check bad "$dir/three" "three words"
check bad "$dir/missing" "missing file"
check bad "$TREE/libfennic/libfennic.map" "a file inside the tree"
out=$("$CMAKE" -DFENNIC_KEY_FILE="$TREE/libfennic/libfennic.map" -DFENNIC_SOURCE_DIR="$TREE" \
      -P "$SCRIPT" 2>&1)
case "$out" in *"must be outside"*) ;; *) echo "in-tree reason: $out"; fail=1;; esac
exit $fail
