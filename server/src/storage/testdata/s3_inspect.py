#!/usr/bin/env python3
"""Looks at an S3-compatible test service from outside, with boto3.

Usage: s3_inspect.py ENDPOINT COMMAND ARGS...
  create-bucket BUCKET          create the bucket
  head BUCKET KEY               print "SIZE ETAG", or "missing"
  sha256 BUCKET KEY             print the SHA-256 of the object's bytes
  put BUCKET KEY TEXT           store TEXT as the object
  uploads BUCKET                print the number of unfinished multipart uploads
  fetch URL                     GET the URL without credentials; print "STATUS SHA256"
"""
import hashlib
import os
import sys
import urllib.error
import urllib.request

import boto3
import botocore


def client(endpoint):
    return boto3.client(
        "s3", endpoint_url=endpoint, region_name="us-east-1",
        aws_access_key_id="testing", aws_secret_access_key="testing")


def main():
    endpoint, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if command == "fetch":
        try:
            with urllib.request.urlopen(args[0]) as answer:
                print(answer.status, hashlib.sha256(answer.read()).hexdigest())
        except urllib.error.HTTPError as error:
            print(error.code, "-")
        return
    s3 = client(endpoint)
    if command == "create-bucket":
        s3.create_bucket(Bucket=args[0])
    elif command == "head":
        try:
            head = s3.head_object(Bucket=args[0], Key=args[1])
            print(head["ContentLength"], head["ETag"].strip('"'))
        except botocore.exceptions.ClientError:
            print("missing")
    elif command == "sha256":
        body = s3.get_object(Bucket=args[0], Key=args[1])["Body"].read()
        print(hashlib.sha256(body).hexdigest())
    elif command == "put":
        s3.put_object(Bucket=args[0], Key=args[1], Body=args[2].encode())
    elif command == "uploads":
        print(len(s3.list_multipart_uploads(Bucket=args[0]).get("Uploads", [])))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    os.environ.setdefault("AWS_EC2_METADATA_DISABLED", "true")
    main()
