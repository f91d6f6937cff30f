#!/usr/bin/python3
"""Writes the exporter golden files into tests/fixtures/export/.

Each case is an input file (<case>.case.json: the call's arguments, the results
and the warning messages expected after the write) and the expected output,
built here literally as an ElementTree or a dict and written with the standard
library exactly as the files are meant to be laid out.

Run with Debian's interpreter: /usr/bin/python3 tests/golden/export_golden.py
"""
import json
import os
import xml.etree.ElementTree as ET

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "export")


def write_case(name, case):
    with open(os.path.join(OUT, name + ".case.json"), "w", encoding="utf-8") as f:
        json.dump(case, f, indent=1, ensure_ascii=False)
        f.write("\n")


def el(parent, tag, attrs=(), text=None):
    e = ET.SubElement(parent, tag)
    for k, v in attrs:
        e.set(k, v)
    if text is not None:
        e.text = text
    return e


def score(parent, text):
    el(parent, "attribute", [("name", "score")], text)


def write_xml(name, root):
    ET.indent(root, space="  ")
    ET.ElementTree(root).write(os.path.join(OUT, name), encoding="utf-8", xml_declaration=True)


def vexa_root(class_names):
    root = ET.Element("annotations")
    el(root, "version", text="1.1")
    if class_names:
        labels = el(el(el(root, "meta"), "task"), "labels")
        for n in class_names:
            el(el(labels, "label"), "name", text=n)
    return root


def shape(parent, tag, label, geom, group=None):
    attrs = [("label", label), ("occluded", "0"), ("source", "auto")] + geom
    if group is not None:
        attrs.append(("group_id", group))
    return el(parent, tag, attrs)


def box(x1, y1, x2, y2):
    return [("xtl", x1), ("ytl", y1), ("xbr", x2), ("ybr", y2)]


def vexa_full():
    class_names = ["car", "person", "lane", "Zebra & <co>", ""]
    results = [
        {"file_name": "shots\\day 1\\frame \"7\" & <b>.jpg", "width": 100, "height": 80,
         "detections": [
             {"cls": "car", "score": 0.97312, "box": [10, 20.5, 30.25, 40]},
             {"cls": "person", "score": 1, "box": [-5, -1, 120, 90],
              "keypoints": [[10, 20, 0.9], [15.5, 25, 0.1], [200, -3]]},
             {"cls": "car", "score": 0.5,
              "polygons": [[[1, 1], [5, 1], [5, 5]], [[10, 10], [20, 10], [20, 20], [10, 20]]]},
             {"cls": "lane", "score": None, "polyline": [[3.333, 4.444]]},
             {"cls": "truck", "score": 0.61, "box": [50, 40, 30, 20],
              "polygons": [[[0, 0], [1, 1]], [[60, 60], [70, 60], [70, 70]]]},
             {"score": 0.3, "polygons": [[[1, 2], [3, 4]]]},
             {"cls": "car", "polygons": [], "polyline": [], "keypoints": [], "box": None},
             {"cls": 7, "score": 0.25, "box": [1, 2, 3, 4], "polyline": [[0, 0], [50.125, 60.375, 7]]},
         ],
         "tags": {"day": 0.5, "rain": 0.4999, "fog": 0.75, "ünï": 0.9}},
        {"name": "b.png", "width": 640, "height": 480,
         "detections": [{"cls": "car", "score": 0.8, "box": [1, 1, 2, 2], "keypoints": [[3, 4]]}]},
        {"width": 32, "height": 24, "tags": {"night": 0.1}},
        {"file_name": "up/..", "width": 5, "height": 6, "detections": [], "tags": None},
    ]
    root = vexa_root(class_names)
    img = el(root, "image", [("id", "0"), ("name", 'frame "7" & <b>.jpg'), ("width", "100"), ("height", "80")])
    score(shape(img, "box", "car", box("10.00", "20.50", "30.25", "40.00")), "0.9731")
    score(shape(img, "box", "person", box("0.00", "0.00", "100.00", "80.00"), "1"), "1.0000")
    score(shape(img, "points", "person", [("points", "10.00,20.00;15.50,25.00;100.00,0.00")], "1"), "1.0000")
    score(shape(img, "polygon", "car", [("points", "1.00,1.00;5.00,1.00;5.00,5.00")], "2"), "0.5000")
    score(shape(img, "polygon", "car", [("points", "10.00,10.00;20.00,10.00;20.00,20.00;10.00,20.00")], "2"),
          "0.5000")
    shape(img, "polyline", "lane", [("points", "3.33,4.44")])
    score(shape(img, "box", "truck", box("50.00", "40.00", "30.00", "20.00"), "3"), "0.6100")
    score(shape(img, "polygon", "truck", [("points", "60.00,60.00;70.00,60.00;70.00,70.00")], "3"), "0.6100")
    score(shape(img, "box", "7", box("1.00", "2.00", "3.00", "4.00"), "4"), "0.2500")
    score(shape(img, "polyline", "7", [("points", "0.00,0.00;50.12,60.38")], "4"), "0.2500")
    for name, p in [("day", "0.5000"), ("fog", "0.7500"), ("ünï", "0.9000")]:
        score(el(img, "tag", [("label", name), ("source", "auto")]), p)
    img = el(root, "image", [("id", "1"), ("name", "b.png"), ("width", "640"), ("height", "480")])
    score(shape(img, "box", "car", box("1.00", "1.00", "2.00", "2.00"), "1"), "0.8000")
    score(shape(img, "points", "car", [("points", "3.00,4.00")], "1"), "0.8000")
    el(root, "image", [("id", "2"), ("name", "image_000002"), ("width", "32"), ("height", "24")])
    el(root, "image", [("id", "3"), ("name", "image_000003"), ("width", "5"), ("height", "6")])
    write_case("vexa_full", {"class_names": class_names, "score_attr": True, "results": results,
                             "warnings": ["degenerate polygon ring (<3 points) skipped (x2)",
                                          "detection with no geometry skipped (x2)"]})
    write_xml("vexa_full.xml", root)


def vexa_plain():
    results = [{"file_name": "a.jpg", "width": 10, "height": 10,
                "detections": [{"cls": "car", "score": 0.9, "box": [1, 2, 3, 4],
                                "polygons": [[[1, 1], [2, 1], [2, 2]]]}],
                "tags": {"a": 0.9}}]
    root = vexa_root([])
    img = el(root, "image", [("id", "0"), ("name", "a.jpg"), ("width", "10"), ("height", "10")])
    shape(img, "box", "car", box("1.00", "2.00", "3.00", "4.00"), "1")
    shape(img, "polygon", "car", [("points", "1.00,1.00;2.00,1.00;2.00,2.00")], "1")
    el(img, "tag", [("label", "a"), ("source", "auto")])
    write_case("vexa_plain", {"class_names": [], "score_attr": False, "results": results, "warnings": []})
    write_xml("vexa_plain.xml", root)


def vexa_empty():
    write_case("vexa_empty", {"class_names": ["car"], "score_attr": True, "results": [], "warnings": []})
    write_xml("vexa_empty.xml", vexa_root(["car"]))


def write_json(name, doc):
    with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)


def coco_full():
    class_names = ["car", "person", "3", "car", "Ünï"]
    results = [
        {"file_name": "a/b/ímg.jpg", "width": 100, "height": 100, "tags": {"day": 0.9},
         "detections": [
             {"cls": "car", "score": 0.123456, "box": [5, 5, 15.004, 15.004]},
             {"cls": "Car", "score": 0.9, "box": [1, 1, 2, 2]},
             {"cls": 3, "score": 0.000049, "box": [90, -10, 120, 50], "polyline": [[1, 2], [3, 4]]},
             {"cls": "person", "score": None, "polyline": [[1, 2], [3, 4]]},
             {"cls": "person", "polygons": [[[0, 0], [1, 1]],
                                            [[10, 10], [20, 10, 0.3], [20, 20], [10, 2.675]]]},
             {"cls": "person", "score": 0.9, "keypoints": [[10, 20, 0.5], [30.456, 40, 0.49], [50, 60]]},
             {"cls": "car", "keypoints": [[1, 1, 0.1], [2, 2, 0.2]]},
             {"cls": "car", "keypoints": [], "box": None, "polygons": None},
             {"cls": "zebra", "polyline": [[0, 0]]},
             {"cls": "car", "box": [50, 50, 40, 60]},
         ]},
        {"name": "x.png", "width": 10, "height": 20},
        {"file_name": "plain.jpg", "width": 7, "height": 9,
         "detections": [{"cls": "nope", "box": [0, 0, 1, 1]}]},
        {"file_name": "d.jpg", "width": 4, "height": 4,
         "detections": [{"cls": "it's", "box": [0, 0, 1, 1]},
                        {"cls": "Ünï", "score": 1, "box": [0, 0, 1, 1]}]},
    ]
    ann = [
        {"id": 1, "image_id": 1, "category_id": 4, "iscrowd": 0, "score": 0.12346,
         "bbox": [5.0, 5.0, 10.0, 10.0], "area": 100.08},
        {"id": 2, "image_id": 1, "category_id": 3, "iscrowd": 0, "score": 5e-05,
         "bbox": [90.0, 0.0, 10.0, 50.0], "area": 500.0},
        {"id": 3, "image_id": 1, "category_id": 2, "iscrowd": 0,
         "segmentation": [[10.0, 10.0, 20.0, 10.0, 20.0, 20.0, 10.0, 2.67]]},
        {"id": 4, "image_id": 1, "category_id": 2, "iscrowd": 0, "score": 0.9,
         "keypoints": [10.0, 20.0, 2, 30.46, 40.0, 0, 50.0, 60.0, 2], "num_keypoints": 2},
        {"id": 5, "image_id": 1, "category_id": 4, "iscrowd": 0,
         "keypoints": [1.0, 1.0, 0, 2.0, 2.0, 0], "num_keypoints": 0},
        {"id": 6, "image_id": 1, "category_id": 4, "iscrowd": 0,
         "bbox": [50.0, 50.0, 0.0, 10.0], "area": 0.0},
        {"id": 7, "image_id": 4, "category_id": 5, "iscrowd": 0, "score": 1.0,
         "bbox": [0.0, 0.0, 1.0, 1.0], "area": 1.0},
    ]
    doc = {
        "images": [
            {"id": 1, "file_name": "ímg.jpg", "width": 100, "height": 100},
            {"id": 2, "file_name": "x.png", "width": 10, "height": 20},
            {"id": 3, "file_name": "plain.jpg", "width": 7, "height": 9},
            {"id": 4, "file_name": "d.jpg", "width": 4, "height": 4},
        ],
        "annotations": ann,
        "categories": [{"id": i + 1, "name": n} for i, n in enumerate(class_names)],
    }
    write_case("coco_full", {"class_names": class_names, "results": results, "warnings": [
        "class \"it's\" not in class_names -> detection skipped (x1)",
        "class 'Car' not in class_names -> detection skipped (x1)",
        "class 'nope' not in class_names -> detection skipped (x1)",
        "class 'zebra' not in class_names -> detection skipped (x1)",
        "degenerate polygon ring (<3 points) skipped (x1)",
        "detection with no COCO-expressible geometry skipped (x2)",
        "polyline dropped (COCO has no polyline geometry) (x2)",
    ]})
    write_json("coco_full.json", doc)


def coco_empty():
    write_case("coco_empty", {"class_names": ["a"], "results": [], "warnings": []})
    write_json("coco_empty.json", {"images": [], "annotations": [], "categories": [{"id": 1, "name": "a"}]})


def writers_xml():
    """A generic tree (written as nested lists in the case file) with the escapes and layouts that matter."""
    tree = ["root", [], "", [
        ["a", [["q", 'say "hi" & <go>'], ["ws", "tab\there\r\nline"], ["u", "ü€😀"]], "x < y & z > \"w\"", []],
        ["empty", [], "", []],
        ["outer", [["k", "v"]], "", [["inner", [], "", [["leaf", [], "t\tab\r", []]]], ["after", [], "", []]]],
        ["mixed", [], "keep me", [["child", [], "", []]]],
    ]]

    def build(parent, node):
        tag, attrs, text, children = node
        e = ET.Element(tag) if parent is None else ET.SubElement(parent, tag)
        for k, v in attrs:
            e.set(k, v)
        if text:
            e.text = text
        for c in children:
            build(e, c)
        return e

    write_case("writers_xml", {"tree": tree})
    write_xml("writers_xml.xml", build(None, tree))


def writers_json():
    value = {
        "text": "quote \" backslash \\ nl \n cr \r tab \t bs \b ff \f ctl \x01 del \x7f é € 😀",
        "floats": [0.5, 12.0, 1e-05, 0.0001, 1e16, 1.5e16, 123456789.125, -0.0, 0.1, 2.675, 1e-07, 5e-324],
        "ints": [0, -3, 9007199254740993],
        "nested": {"empty_list": [], "empty_map": {}, "list": [[1, [2]], {"k": None}], "flags": [True, False]},
    }
    write_case("writers_json", {"value": value})
    for indent in (1, 2):
        with open(os.path.join(OUT, "writers_json_%d.json" % indent), "w", encoding="utf-8") as f:
            json.dump(value, f, indent=indent)


if __name__ == "__main__":
    writers_xml()
    writers_json()
    vexa_full()
    vexa_plain()
    vexa_empty()
    coco_full()
    coco_empty()
