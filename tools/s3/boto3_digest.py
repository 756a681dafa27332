#!/usr/bin/env python3
"""Reads one object with boto3 and prints its length and hex SHA-256: an independent client
checking what the store wrote. Usage: boto3_digest.py URL BUCKET KEY (keys from the environment)."""
import hashlib
import sys

import boto3


def main() -> None:
    url, bucket, key = sys.argv[1:4]
    s3 = boto3.client("s3", endpoint_url=url, region_name="auto")
    body = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
    print(len(body), hashlib.sha256(body).hexdigest())


if __name__ == "__main__":
    main()
