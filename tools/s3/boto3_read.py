#!/usr/bin/env python3
"""The reference for the engine's cold reads: boto3 getting the named objects from an S3 server
with THREADS threads at once, reading each body whole. Prints the seconds the transfers took
(after the client and its connections are made). Usage:
  boto3_read.py URL BUCKET THREADS KEY...   (credentials from the environment)"""
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config


def main() -> None:
    url, bucket, threads, keys = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    s3 = boto3.client("s3", endpoint_url=url, region_name="auto",
                      config=Config(max_pool_connections=threads, retries={"max_attempts": 3}))

    def get(key: str) -> int:
        return len(s3.get_object(Bucket=bucket, Key=key)["Body"].read())

    s3.head_bucket(Bucket=bucket)  # the connection pool warms up outside the measurement
    with ThreadPoolExecutor(threads) as pool:
        start = time.perf_counter()
        total = sum(pool.map(get, keys))
        took = time.perf_counter() - start
    assert total > 0
    print(f"{took:.6f}")


if __name__ == "__main__":
    main()
