// Reference texts of the bus's JSON layouts, shared by the renderer tests and the CLI
// transcripts: the "fixed" reply (quotes, controls, UTF-8, every number type, nested and empty
// containers) in the indented and the compact layout, without the CLI's line end.
#pragma once

inline constexpr char kFixedReplyIndented[] =
    "{\n"
    "\t\"s\": \"say \\\"hi\\\"\\\\ tab\\there\\nnl\\u0001 / caf\xc3\xa9\",\n"
    "\t\"i32\": -42,\n"
    "\t\"i64\": 5000000000,\n"
    "\t\"i16\": -7,\n"
    "\t\"b1\": true,\n"
    "\t\"b0\": false,\n"
    "\t\"b5\": true,\n"
    "\t\"d\": 3.250000,\n"
    "\t\"n\": null,\n"
    "\t\"tbl\": {\n"
    "\t\t\"k\": \"v\",\n"
    "\t\t\"inner\": {\n"
    "\t\t\t\"x\": 1\n"
    "\t\t},\n"
    "\t\t\"empty\": {\n"
    "\t\t\t\n"
    "\t\t}\n"
    "\t},\n"
    "\t\"arr\": [\n"
    "\t\t1,\n"
    "\t\t\"two\",\n"
    "\t\t{\n"
    "\t\t\t\"ok\": true\n"
    "\t\t},\n"
    "\t\t[\n"
    "\t\t\t\n"
    "\t\t]\n"
    "\t]\n"
    "}";

inline constexpr char kFixedReplyCompact[] =
    "{\"s\":\"say \\\"hi\\\"\\\\ tab\\there\\nnl\\u0001 / caf\xc3\xa9\",\"i32\":-42,"
    "\"i64\":5000000000,\"i16\":-7,\"b1\":true,\"b0\":false,\"b5\":true,\"d\":3.250000,"
    "\"n\":null,\"tbl\":{\"k\":\"v\",\"inner\":{\"x\":1},\"empty\":{}},"
    "\"arr\":[1,\"two\",{\"ok\":true},[]]}";
