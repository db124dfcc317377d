"""The module's own traceback entries of an exception."""


def module_entries(exc):
    """(name, line) of each entry in kavelin.py, outermost first.

    Read straight off the traceback: extract_tb would look for source lines.
    """
    tb, found = exc.__traceback__, []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "kavelin.py":
            found.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found
