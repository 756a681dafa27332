#!/usr/bin/env python3
"""Prepares a moto server started with INITIAL_NO_AUTH_ACTION_COUNT=6 for the store's peer tests.

The first six actions run without authentication and make a user with an access key, a policy that
allows S3 and role assumption, and a role under the same policy. Every request after them is
checked: the bucket is created with region "auto" by the user, and a session is taken with
AssumeRole. Prints shell assignments for the test script to export. The keys are moto's own,
made fresh for each run; they open nothing but this local server.
"""
import json
import sys

import boto3

NO_AUTH_ACTIONS = 6


def main() -> None:
    url, bucket = sys.argv[1], sys.argv[2]
    anon = dict(endpoint_url=url, region_name="us-east-1",
                aws_access_key_id="AKIAIOSFODNN7EXAMPLE", aws_secret_access_key="unchecked")
    iam = boto3.client("iam", **anon)
    doc = {"Version": "2012-10-17",
           "Statement": [{"Effect": "Allow", "Action": ["s3:*", "sts:AssumeRole"], "Resource": "*"}]}
    trust = {"Version": "2012-10-17",
             "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]}
    iam.create_user(UserName="vorn-test")                                            # 1
    arn = iam.create_policy(PolicyName="vorn-test",
                            PolicyDocument=json.dumps(doc))["Policy"]["Arn"]          # 2
    iam.attach_user_policy(UserName="vorn-test", PolicyArn=arn)                      # 3
    key = iam.create_access_key(UserName="vorn-test")["AccessKey"]                   # 4
    role = iam.create_role(RoleName="vorn-test-role",
                           AssumeRolePolicyDocument=json.dumps(trust))["Role"]       # 5
    iam.attach_role_policy(RoleName="vorn-test-role", PolicyArn=arn)                 # 6

    user = dict(aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    s3 = boto3.client("s3", endpoint_url=url, region_name="auto", **user)
    s3.create_bucket(Bucket=bucket, CreateBucketConfiguration={"LocationConstraint": "auto"})
    sts = boto3.client("sts", endpoint_url=url, region_name="us-east-1", **user)
    session = sts.assume_role(RoleArn=role["Arn"], RoleSessionName="vorn-test-session")["Credentials"]

    out = {
        "VORN_TEST_MOTO_KEY_ID": key["AccessKeyId"],
        "VORN_TEST_MOTO_SECRET": key["SecretAccessKey"],
        "VORN_TEST_MOTO_SESSION_KEY_ID": session["AccessKeyId"],
        "VORN_TEST_MOTO_SESSION_SECRET": session["SecretAccessKey"],
        "VORN_TEST_MOTO_SESSION_TOKEN": session["SessionToken"],
    }
    for name, value in out.items():
        print(f"{name}='{value}'")


if __name__ == "__main__":
    main()
