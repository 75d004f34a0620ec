"""Two result builds interleaved by a codec error handler; prints what each built, as JSON."""

import codecs, json, sys, threading
import brumel

BAD = b"\xff"
A = {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0}
a_inside, b_inside, a_returned = threading.Event(), threading.Event(), threading.Event()
reached = []


def handler(error):
    if not isinstance(error, UnicodeDecodeError) or error.object != BAD:
        raise error
    name = threading.current_thread().name
    reached.append(name)
    if name == "A":
        a_inside.set()
        b_inside.wait(20)
    else:
        b_inside.set()
        a_returned.wait(20)
    return (name, error.end)


codecs.register_error("strict", handler)
results = {}


def build(name):
    if name == "B":
        a_inside.wait(20)
    results[name] = brumel.as_minsqsum([{"comb": [], "as_": {BAD: A}}])
    if name == "A":
        a_returned.set()


threads = [threading.Thread(target=build, args=(name,), name=name) for name in "AB"]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
results["one"] = brumel.as_minsqsum({"comb": [], "as_": {"k": A}})
print(json.dumps({"reached": reached, "results": results}))
