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

# A tiny model through the whole chain.
cat >"$out/run.yaml" <<EOF
taxonomy: $src/configs/taxonomy.yaml
data: $out/a/data.yaml
run_dir: $out/run
train: {seed: 0, img_size: 64, epochs: 2, batch: 3, workers: 1, val_batch: 2, val_every: 1, lr0: 0.002,
        weight_decay: 0.0005, warmup_epochs: 1, amp: "off"}
model:
  width_mult: 0.125
  neck: {width: 16, c2_ch: 8}
  tasks:
    mask: {enabled: true, n_protos: 4, roi: 14, refine_width: 8}
    keypoint: {enabled: true}
    polyline: {enabled: true, n_points: 8}
    tag: {enabled: true}
infer: {max_det: 20}
EOF
"$nemrak" train --config "$out/run.yaml" --device cpu >"$out/train.txt" 2>&1 ||
  fail "train failed: $(tail -1 "$out/train.txt")"
for f in best.pt last.pt log.csv; do
  [ -s "$out/run/$f" ] || fail "train left no $f"
done
grep -q "^val: box mAP50" "$out/train.txt" || fail "train printed no validation metrics"
"$nemrak" calibrate --weights "$out/run/last.pt" --data "$out/a/data.yaml" --split val \
  --device cpu >"$out/calibrate.txt" 2>&1 || fail "calibrate failed: $(tail -1 "$out/calibrate.txt")"
# A low threshold, so that the barely trained model's exports hold detections.
"$nemrak" predict "$out"/a/holdout/*.png --weights "$out/run/last.pt" --tile auto --conf 0.001 \
  --device cpu --out "$out/pred" --export vexa "$out/pred/p.xml" --export coco "$out/pred/p.json" \
  >"$out/predict.txt" 2>&1 || fail "predict failed: $(tail -1 "$out/predict.txt")"
ls "$out"/pred/*.png >/dev/null 2>&1 || fail "predict drew no image"
# Both exports read back as sources of a manifest.
cat >"$out/exports.yaml" <<EOF
sources:
  - {name: vexa_export, path: pred/p.xml, images_root: a/holdout, split: test,
     provides: {rect: true, polygon: true, keypoint: true, polyline: true, tag: true}}
  - {name: coco_export, path: pred/p.json, images_root: a/holdout, split: test,
     provides: {rect: true, polygon: true}}
EOF
"$nemrak" data check "$out/exports.yaml" "$src/configs/taxonomy.yaml" >"$out/check2.txt" 2>&1 ||
  fail "the exports do not read back: $(tail -1 "$out/check2.txt")"
echo "smoke: ok"
