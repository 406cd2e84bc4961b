#!/usr/bin/env python3
"""Finds lambdas that capture and are coroutines, where the captures may dangle.

A coroutine lambda's body reaches its captures through the closure object, not through the
coroutine frame. When the closure is a temporary (`[x]() -> asio::awaitable<void> {...}()`),
it is gone once the full expression ends, while the coroutine may still be suspended: every
later use of a capture reads freed memory. clang-tidy 14 has no check for this, hence this one.

A capturing coroutine lambda is accepted only in one of these forms, where the closure is known
to outlive the coroutine:
  1. passed, not called, as the function object of asio::co_spawn: co_spawn keeps the function
     object in the spawned coroutine's own frame until it finishes;
  2. a Handler, i.e. parameters (ResponseWriter&, Request&), not called where it is written:
     a Handler is stored in the chain and always invoked as a long-lived object
     (src/server/handler.h);
  3. a named closure (`auto name = [...]...;`) that the rest of its block only hands to
     co_spawn (`co_spawn(ex, std::move(name), ...)` or `co_spawn(ex, name, ...)`).
Any other one is reported, unless the line holding its capture list (or the one above it)
carries `coroutine-lambda-ok: <why>`.

Usage: check_coroutine_lambdas.py DIR_OR_FILE...   (exit status 1 when something is reported)
       check_coroutine_lambdas.py --self-test        (the cases below, both ways)
"""

import os
import re
import sys

CO_KEYWORDS = re.compile(r"\bco_(await|return|yield)\b")
ALLOW = "coroutine-lambda-ok:"
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")


def blank_comments_and_literals(text):
    """Returns text with comments, string and character literals replaced by spaces (newlines
    kept), so that offsets and line numbers stay the same and brackets inside them are gone."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            blank(i, end)
            i = end
        elif c in "\"'":
            # A digit separator (1'000'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            blank(i, j)
            i = j
        else:
            i += 1
    return "".join(out)


def match_close(code, i):
    """Index of the bracket closing the one at code[i], or -1."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = [pairs[code[i]]]
    j = i + 1
    while j < len(code):
        c = code[j]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if not stack or c != stack[-1]:
                return -1
            stack.pop()
            if not stack:
                return j
        j += 1
    return -1


def skip_space(code, i):
    while i < len(code) and code[i].isspace():
        i += 1
    return i


class Lambda:
    def __init__(self, start, capture, params, body_open, body_close):
        self.start = start  # the '['
        self.capture = capture
        self.params = params
        self.body_open = body_open
        self.body_close = body_close


def find_lambdas(code):
    """Every lambda expression: '[' where an expression may start, ']' , optional '(...)',
    specifiers, then the body '{...}'."""
    found = []
    for m in re.finditer(r"\[", code):
        i = m.start()
        if code.startswith("[[", i) or (i > 0 and code[i - 1] == "["):
            continue  # attributes
        k = i - 1
        while k >= 0 and code[k].isspace():
            k -= 1
        prev = code[k] if k >= 0 else ""
        # After a name, ')' or ']' a bracket is a subscript; after 'operator' it is the operator.
        if prev and (prev.isalnum() or prev in "_)]") and not re.search(r"\b(return|co_return|co_yield|co_await)$", code[: k + 1]):
            continue
        close = match_close(code, i)
        if close < 0:
            continue
        j = skip_space(code, close + 1)
        params = None
        if j < len(code) and code[j] == "(":
            pclose = match_close(code, j)
            if pclose < 0:
                continue
            params = code[j + 1 : pclose]
            j = pclose + 1
        # Specifiers and trailing return type, up to the body; give up on anything else.
        spec = re.match(r"[\w\s:<>,*&\->]*?(?=\{)", code[j:])
        if not spec or ";" in spec.group(0) or "=" in spec.group(0):
            continue
        if params is None and spec.group(0).strip():
            continue
        body_open = j + spec.end()
        body_close = match_close(code, body_open)
        if body_close < 0:
            continue
        found.append(Lambda(i, code[i + 1 : close].strip(), params or "", body_open, body_close))
    return found


def is_coroutine(lam, lambdas, code):
    """True when a co_ keyword in the body belongs to this lambda, not a nested one."""
    nested = [l for l in lambdas if lam.body_open < l.start and l.body_close < lam.body_close]
    for m in CO_KEYWORDS.finditer(code, lam.body_open, lam.body_close):
        if not any(l.start < m.start() < l.body_close for l in nested):
            return True
    return False


def enclosing_call_name(code, pos):
    """Name of the function whose argument list contains pos directly, or None."""
    depth = 0
    k = pos - 1
    while k >= 0:
        c = code[k]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                if c != "(":
                    return None
                m = re.search(r"([\w:]+)\s*$", code[:k])
                return m.group(1) if m else None
            depth -= 1
        elif c == ";" and depth == 0:
            return None
        k -= 1
    return None


def is_co_spawn(name):
    return name is not None and name.split("::")[-1] == "co_spawn"


def named_closure_only_spawned(code, lam):
    """Form 3: `auto name = <lambda>;` whose later uses in its block all go to co_spawn."""
    m = re.search(r"\bauto\s+(\w+)\s*=\s*$", code[: lam.start])
    if not m:
        return False
    name = m.group(1)
    after = skip_space(code, lam.body_close + 1)
    if after >= len(code) or code[after] != ";":
        return False
    # The rest of the enclosing block.
    depth, k = 0, after
    while k < len(code):
        if code[k] == "{":
            depth += 1
        elif code[k] == "}":
            if depth == 0:
                break
            depth -= 1
        k += 1
    uses = list(re.finditer(r"\b%s\b" % re.escape(name), code[after:k]))
    if not uses:
        return False
    for use in uses:
        at = after + use.start()
        if not is_co_spawn(enclosing_call_name(code, at)):
            # std::move(name) inside co_spawn(...): look one call further out.
            inner = enclosing_call_name(code, at)
            if inner not in ("std::move", "move"):
                return False
            open_paren = code.rfind("(", 0, at)
            if not is_co_spawn(enclosing_call_name(code, open_paren)):
                return False
        end = skip_space(code, at + len(name))
        if end < len(code) and code[end] == "(":
            return False  # called: the awaitable may outlive the full expression
    return True


def safe_form(code, lam):
    after = skip_space(code, lam.body_close + 1)
    called = after < len(code) and code[after] == "("
    if called:
        return False
    if is_co_spawn(enclosing_call_name(code, lam.start)):
        return True
    if re.search(r"ResponseWriter\s*&", lam.params) and re.search(r"Request\s*&", lam.params):
        return True
    return named_closure_only_spawned(code, lam)


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code = blank_comments_and_literals(text)
    lines = text.split("\n")
    lambdas = find_lambdas(code)
    problems = []
    for lam in lambdas:
        if not lam.capture or not is_coroutine(lam, lambdas, code):
            continue
        if safe_form(code, lam):
            continue
        line = code.count("\n", 0, lam.start) + 1
        if ALLOW in lines[line - 1] or (line >= 2 and ALLOW in lines[line - 2]):
            continue
        problems.append(
            "%s:%d: coroutine lambda with captures [%s] whose closure may not outlive the "
            "coroutine; pass the lambda itself to co_spawn, or make the captures parameters"
            % (path, line, " ".join(lam.capture.split()))
        )
    return problems


# (source, number of reports): each a fault the check must catch or a safe form it must leave.
SELF_TEST_CASES = [
    # Called where it is written: the closure dies with the full expression.
    ("void f() { asio::co_spawn(io, [x]() -> asio::awaitable<void> { co_await g(x); }(), d); }", 1),
    ("auto a = [&]() -> asio::awaitable<int> { co_return y; }();", 1),
    # The closure handed to a helper that may call it as a temporary.
    ("Run([this]() -> asio::awaitable<void> { co_await Step(); });", 1),
    # A named closure called, its awaitable spawned: the closure may go first.
    ("void f() { auto t = [p]() -> asio::awaitable<void> { co_await p->Go(); };\n"
     "  asio::co_spawn(io, t(), asio::detached); }", 1),
    # A capture hidden in a nested coroutine lambda is still found.
    ("auto outer = [] { return [v]() -> asio::awaitable<void> { co_return; }(); };", 1),
    # Safe: the lambda itself given to co_spawn.
    ("void f() { asio::co_spawn(io, [x]() -> asio::awaitable<void> { co_await g(x); }, d); }", 0),
    # Safe: a Handler.
    ("return [next](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await next(w, r); };", 0),
    # Safe: a named closure moved into co_spawn.
    ("asio::awaitable<void> f() { auto read = [out]() -> asio::awaitable<void> { co_return; };\n"
     "  co_await asio::co_spawn(ex, std::move(read), asio::use_awaitable); }", 0),
    # Safe: no captures, or not a coroutine; brackets in strings and comments are not code.
    ("auto t = []() -> asio::awaitable<void> { co_return; }();", 0),
    ("auto g = [x] { return x + 1; }(); const char* s = \"[y]() { co_return; }()\"; // [z]{co_await}()", 0),
    ("a[i] = b[j]; std::vector<int> v{1, 2};", 0),
    # An explained exception.
    ("// coroutine-lambda-ok: the io_context runs it to completion inside the call\n"
     "Run([this]() -> asio::awaitable<void> { co_await Step(); });", 0),
]


def self_test():
    import tempfile

    failed = 0
    for source, want in SELF_TEST_CASES:
        with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
            f.write(source + "\n")
        try:
            got = len(check_file(f.name))
        finally:
            os.unlink(f.name)
        if got != want:
            failed += 1
            print("self-test: %d report(s), want %d, for:\n  %s" % (got, want, source))
    print("coroutine lambdas self-test: %d case(s), %d failed" % (len(SELF_TEST_CASES), failed))
    return 1 if failed else 0


def sources(args):
    for arg in args:
        if os.path.isdir(arg):
            for root, _, files in os.walk(arg):
                for name in sorted(files):
                    if name.endswith(SOURCE_SUFFIXES):
                        yield os.path.join(root, name)
        else:
            yield arg


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = []
    count = 0
    for path in sources(argv[1:]):
        count += 1
        problems.extend(check_file(path))
    for p in problems:
        print(p)
    print("coroutine lambdas: %d file(s) checked, %d problem(s)" % (count, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
