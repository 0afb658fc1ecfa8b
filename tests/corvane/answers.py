"""Requests as the stand-in sees them and the answers it gives."""

import http
import json

from encoding import compact


class Request:
    def __init__(self, method, target, host, role, headers, body):
        self.method = method
        self.target = target  # the raw request target, exactly as sent
        self.path, _, self.query = target.partition("?")
        self.host = host
        self.role = role  # "sign_in", "api", "vault_web", or None for a host not served here
        self.headers = headers  # [(name, value)] in the order received
        self.body = body
        self.signature = "absent"
        self.device_id = None
        self.tls_resumed = False  # the connection's TLS handshake resumed an earlier session
        self.connection = None  # the number of the connection it came on

    def header(self, name):
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def content_type(self):
        return (self.header("Content-Type") or "").split(";")[0].strip().lower()


class Answer:
    def __init__(self, status, body=b"", headers=(), reason=None):
        self.status = status
        self.body = body
        self.headers = list(headers)
        self.reason = reason
        self.note = ""
        self.replayed = False
        self.pending = False  # an approval ask or a pending answer: never kept for a replay
        self.transport = None  # wire behaviour as a script gives it (e.g. {"stall_before": s}), or none

    @classmethod
    def json(cls, status, value, headers=()):
        return cls(status, compact(value), [("Content-Type", "application/json")] + list(headers))

    @classmethod
    def detail(cls, status, code, message, headers=()):
        """The refusal form the stand-in's own endpoints use: {"detail": {"code", "message"}}."""
        answer = cls.json(status, {"detail": {"code": code, "message": message}}, headers)
        answer.note = code
        return answer

    @classmethod
    def html(cls, status, text):
        page = f"<!doctype html>\n<html><head><title>Tavlin</title></head><body><p>{text}</p></body></html>\n"
        return cls(status, page.encode(), [("Content-Type", "text/html; charset=utf-8")])

    def copy(self):
        other = Answer(self.status, self.body, self.headers, self.reason)
        other.note = self.note
        return other

    def phrase(self):
        if self.reason is not None:
            return self.reason
        try:
            return http.HTTPStatus(self.status).phrase
        except ValueError:
            return "Status"


def oauth_error(status, error, description=None, headers=()):
    body = {"error": error}
    if description is not None:
        body["error_description"] = description
    answer = Answer.json(status, body, [("Cache-Control", "no-store")] + list(headers))
    answer.note = f"{error}: {description}" if description else error
    return answer


def tool_result(structured):
    return {"content": [{"text": json.dumps(structured, separators=(",", ":"), sort_keys=True), "type": "text"}],
            "isError": False, "structuredContent": structured}


def tool_error(text):
    return {"content": [{"text": text, "type": "text"}], "isError": True}
