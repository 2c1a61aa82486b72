#!/usr/bin/env python3
"""Prints SigV4 header signatures and presigned URLs made by botocore with a pinned clock.

The S3 signer's tests compare against these values, computed by an independent signer.
Run: python3 sigv4_vectors.py
"""
import datetime
from unittest import mock

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode

NOW = datetime.datetime(2013, 5, 24, 0, 0, 0)
AKID = "AKIDEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
TOKEN = "FQoGZXIvYXdzE//token+/="


def path_of(prefix, key):
    return prefix + "/" + percent_encode(key, safe="/~")


def header_case(name, method, base, prefix, key, params, body, region, token):
    url = base + path_of(prefix, key)
    request = AWSRequest(method=method, url=url, data=body, params=params)
    with mock.patch("botocore.auth.get_current_datetime", return_value=NOW):
        S3SigV4Auth(Credentials(AKID, SECRET, token), "s3", region).add_auth(request)
    print(f"[{name}] path: {path_of(prefix, key)}")
    print(f"[{name}] x-amz-content-sha256: {request.headers['X-Amz-Content-SHA256']}")
    print(f"[{name}] authorization: {request.headers['Authorization']}")


def presign_case(name, base, prefix, key, region, token):
    url = base + path_of(prefix, key)
    request = AWSRequest(method="GET", url=url)
    with mock.patch("botocore.auth.get_current_datetime", return_value=NOW):
        S3SigV4QueryAuth(Credentials(AKID, SECRET, token), "s3", region, expires=600).add_auth(
            request)
    print(f"[{name}] url: {request.url}")


header_case("put-virtual", "PUT", "https://examplebucket.s3.eu-west-1.amazonaws.com", "",
            "dir/a b+c=d&e~f_\u00e9.chunk", {}, b"hello world", "eu-west-1", None)
header_case("create-multipart-path", "POST", "http://127.0.0.1:9000", "/my-bucket",
            "0f3c-uuid.chunk", {"uploads": ""}, b"", "us-east-1", TOKEN)
header_case("upload-part-path", "PUT", "http://127.0.0.1:9000", "/my-bucket", "k.chunk",
            {"partNumber": "3", "uploadId": "2~Zx/y+z== ."}, bytes(range(256)) * 4,
            "eu-central-1", None)
header_case("delete-virtual", "DELETE", "https://examplebucket.s3.us-east-1.amazonaws.com", "",
            "weird%key*!'()", {}, b"", "us-east-1", None)
presign_case("presign-virtual", "https://examplebucket.s3.us-east-1.amazonaws.com", "",
             "test file.txt", "us-east-1", None)
presign_case("presign-path-token", "http://127.0.0.1:5000", "/my-bucket", "a/b c.chunk",
             "eu-west-1", TOKEN)
