#!/usr/bin/env bash
# The command line end to end on a tiny demo set: generation is deterministic,
# every source reads back, and errors exit non-zero with one line.
# Usage: smoke.sh NEMRAK_BINARY OUTPUT_DIR SOURCE_DIR
set -euo pipefail
nemrak="$1"
out="$2"
src="$3"
rm -rf "$out"
mkdir -p "$out"
fail() {
  echo "smoke: $*" >&2
  exit 1
}

tiny=(--train-images 3 --val-images 2 --holdout-images 1)
"$nemrak" demo-data "$out/a" --seed 7 "${tiny[@]}" >/dev/null 2>&1
"$nemrak" demo-data "$out/b" --seed 7 "${tiny[@]}" >/dev/null 2>&1
diff -r "$out/a" "$out/b" >/dev/null || fail "same seed gave different files"
# Regenerating in place replaces the earlier set.
"$nemrak" demo-data "$out/a" --seed 7 "${tiny[@]}" >/dev/null 2>&1
diff -r "$out/a" "$out/b" >/dev/null || fail "regeneration in place differs"
"$nemrak" demo-data "$out/c" --seed 8 "${tiny[@]}" >/dev/null 2>&1
cmp -s "$out/a/vexa/annotations.xml" "$out/c/vexa/annotations.xml" &&
  fail "another seed gave the same annotations"

# Every source loads; the printed summary names each of them.
"$nemrak" data check "$out/a/data.yaml" "$src/configs/taxonomy.yaml" >"$out/check.txt"
for name in vexa voc coco val; do
  grep -q "$name" "$out/check.txt" || fail "data check does not list source $name"
done

# A folder with foreign content is refused; a broken manifest fails with one line.
mkdir -p "$out/foreign" && touch "$out/foreign/notes.txt"
if "$nemrak" demo-data "$out/foreign" "${tiny[@]}" 2>"$out/err.txt"; then
  fail "demo-data wrote into a foreign folder"
fi
[ "$(wc -l <"$out/err.txt")" -eq 1 ] || fail "expected one error line"
printf 'sources: 3\n' >"$out/bad.yaml"
if "$nemrak" data check "$out/bad.yaml" "$src/configs/taxonomy.yaml" 2>"$out/err.txt"; then
  fail "data check accepted a broken manifest"
fi
grep -q "bad.yaml" "$out/err.txt" || fail "the error does not name the manifest"
echo "smoke: ok"
