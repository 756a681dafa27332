#!/usr/bin/env python3
"""The reference for the store's benchmarks: boto3 moving COUNT objects of SIZE bytes to or from an
S3 server with THREADS threads at once. Prints the seconds the transfers took (after the client
and its connections are made). Usage:
  boto3_bench.py put|get URL BUCKET SIZE COUNT THREADS [KEY...]   (credentials from the environment)
With KEYs, a get reads those objects (stored already, SIZE bytes each) and COUNT is their number."""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config


def main() -> None:
    op, url, bucket, size, count, threads = sys.argv[1], sys.argv[2], sys.argv[3], *map(int, sys.argv[4:7])
    given = sys.argv[7:]
    s3 = boto3.client("s3", endpoint_url=url, region_name="auto",
                      config=Config(max_pool_connections=threads, retries={"max_attempts": 3}))
    if given:
        count = len(given)
    bodies = [] if given else [os.urandom(size) for _ in range(min(count, threads))]
    keys = given or [f"ref/boto3/{size}/{i}" for i in range(count)]
    if op == "get" and not given:
        for i, k in enumerate(keys):
            s3.put_object(Bucket=bucket, Key=k, Body=bodies[i % len(bodies)])

    def put(i: int) -> None:
        s3.put_object(Bucket=bucket, Key=keys[i], Body=bodies[i % len(bodies)])

    def get(i: int) -> None:
        body = s3.get_object(Bucket=bucket, Key=keys[i])["Body"].read()
        assert len(body) == size

    s3.head_bucket(Bucket=bucket)  # the connection pool warms up outside the measurement
    fn = put if op == "put" else get
    with ThreadPoolExecutor(threads) as pool:
        start = time.perf_counter()
        list(pool.map(fn, range(count)))
        took = time.perf_counter() - start
    print(f"{took:.6f}")


if __name__ == "__main__":
    main()
