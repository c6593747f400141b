#!/usr/bin/env python3
"""Writes FILES one-row CSV files into FOLDER/many (spread over FOLDERS
subfolders, or directly in it for 1) and one file of the same rows as
FOLDER/one/all.csv: the benchmarks' case where the cost per file shows.

Usage: small_files.py FOLDER FILES [FOLDERS]
"""
import os
import sys

path, n = sys.argv[1], int(sys.argv[2])
folders = int(sys.argv[3]) if len(sys.argv) > 3 else 1
head = "id,email,note\n"
many = [f"{path}/many"] if folders == 1 else [f"{path}/many/d{d}" for d in range(folders)]
for d in many + [f"{path}/one"]:
    os.makedirs(d, exist_ok=True)
with open(f"{path}/one/all.csv", "w") as one:
    one.write(head)
    for i in range(n):
        row = f"{i},u{i}@example.org,visit {i} went well\n"
        one.write(row)
        with open(f"{many[i % folders]}/r{i:06d}.csv", "w") as f:
            f.write(head + row)
