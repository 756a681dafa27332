#!/usr/bin/env python3
"""Changes one object behind the store's back with boto3, as a bucket that lost or damaged it
would: `delete` removes it, `cut N` puts its first N bytes back in its place. Prints nothing.
Usage: boto3_edit.py URL BUCKET KEY delete | cut N   (keys from the environment)."""
import sys

import boto3


def main() -> None:
    url, bucket, key, what = sys.argv[1:5]
    s3 = boto3.client("s3", endpoint_url=url, region_name="auto")
    if what == "delete":
        s3.delete_object(Bucket=bucket, Key=key)
    elif what == "cut":
        body = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
        s3.put_object(Bucket=bucket, Key=key, Body=body[: int(sys.argv[5])])
    else:
        raise SystemExit(f"unknown change {what!r}")


if __name__ == "__main__":
    main()
