#!/usr/bin/env python3
"""Judges a GoogleTest program's run from its XML report and its printed output.

    gtest-verdict.py REPORT.xml OUTPUT.txt [REASON_ALL_MAY_SKIP]

Exit status 0 when the report is complete and every test it lists passed; otherwise 1. Complete
means: the program announced how many tests it runs ("Running N tests") and the report lists that
many run, at least one; the program printed the start ("[ RUN      ] Suite.Name") of every test the
report lists as run; none of them failed or ended early; not every one of them was skipped (unless
a reason is given); the program holds no disabled test.
Prints three lines: what the report says (or why it does not count), the names of the skipped
tests, and GoogleTest's own closing summary from the output.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def read_output(output_path):
    try:
        with open(output_path, 'rb') as output:
            return output.read().decode('utf-8', 'replace').splitlines()
    except OSError:
        return []


def announced_count(lines):
    """The count of the program's first "Running N tests" line, or None."""
    for line in lines:
        match = re.match(r'\[==========\] Running (\d+) tests?\b', line)
        if match:
            return int(match.group(1))
    return None


def started_tests(lines):
    """The names of the tests GoogleTest started ("[ RUN      ] Suite.Name" lines)."""
    started = set()
    for line in lines:
        match = re.search(r'\[ RUN      \] (\S+)\s*$', line)
        if match:
            started.add(match.group(1))
    return started


def closing_summary(lines):
    """GoogleTest's summary after its last "[==========] N tests ... ran." line, as one line."""
    start = None
    for index, line in enumerate(lines):
        if re.match(r'\[==========\] \d+ tests? from .* ran\.', line):
            start = index
    if start is None:
        return ''
    kept = [lines[start]]
    for line in lines[start + 1:]:
        if re.match(r'\[  (PASSED|SKIPPED|FAILED) +\] ', line) or re.match(r'\s*YOU HAVE \d+ DISABLED', line):
            kept.append(line.strip())
    return ' '.join(kept)


def judge(report_path, lines, skip_reason):
    try:
        root = ElementTree.parse(report_path).getroot()
    except FileNotFoundError:
        return 1, 'no report: the program ended before GoogleTest wrote it', []
    except (OSError, ElementTree.ParseError) as error:
        return 1, f'an unreadable report ({error})', []
    if root.tag != 'testsuites':
        return 1, f'an unreadable report (its root is <{root.tag}>)', []

    cases = root.findall('testsuite/testcase')
    name = lambda case: f"{case.get('classname')}.{case.get('name')}"
    ran = [case for case in cases if case.get('status') == 'run']
    failed = [case for case in ran if case.find('failure') is not None or case.find('error') is not None]
    skipped = [case for case in ran if case.get('result') == 'skipped' or case.find('skipped') is not None]
    skipped_names = [name(case) for case in skipped]
    for attribute in ('failures', 'errors'):
        if int(root.get(attribute, '0')) > 0 and not failed:
            return 1, f'the report counts {attribute} it does not list', skipped_names
    if failed:
        names = ', '.join(name(case) for case in failed[:5])
        more = f' and {len(failed) - 5} more' if len(failed) > 5 else ''
        return 1, f'the report has {len(failed)} of {len(ran)} tests failed: {names}{more}', skipped_names
    incomplete = [case for case in ran if case.get('result', 'completed') not in ('completed', 'skipped')]
    if incomplete:
        return 1, f'the report has {len(incomplete)} tests that did not complete', skipped_names
    announced = announced_count(lines)
    if announced is None:
        return 1, 'the program did not announce how many tests it runs ("Running N tests")', skipped_names
    if announced != len(ran):
        return 1, f'the program announced {announced} tests and the report lists {len(ran)} run', skipped_names
    # A test whose body never ran is in the report all the same, "run" and "completed", when a global
    # environment's SetUp skipped or failed: only the printed start of each test shows it ran.
    started = started_tests(lines)
    not_started = [case for case in ran if name(case) not in started]
    if not_started:
        names = ', '.join(name(case) for case in not_started[:5])
        more = f' and {len(not_started) - 5} more' if len(not_started) > 5 else ''
        return 1, (f'the report lists {len(not_started)} of {len(ran)} tests as run that the program never started '
                   f'(no "[ RUN      ]" line; did a global environment\'s SetUp skip or fail?): {names}{more}'), skipped_names
    disabled = [case for case in cases if case.get('status') == 'notrun' or case.get('name', '').startswith('DISABLED_')]
    disabled_count = max(len(disabled), int(root.get('disabled', '0') or 0))
    if disabled_count:
        names = ', '.join(name(case) for case in disabled[:5])
        return 1, f'the program holds {disabled_count} disabled tests ({names}): run them or remove them', skipped_names
    if not ran:
        return 1, 'the program ran no test (its filter matched none)', skipped_names
    if len(skipped) == len(ran) and not skip_reason:
        return 1, f'every test it ran was skipped ({len(ran)})', skipped_names
    verdict = f'the report has all {len(ran)} tests passed'
    if skipped:
        verdict += f' ({len(skipped)} skipped' + (f', as expected: {skip_reason}' if skip_reason else '') + ')'
    return 0, verdict, skipped_names


def main():
    report_path, output_path = sys.argv[1], sys.argv[2]
    skip_reason = sys.argv[3] if len(sys.argv) > 3 else ''
    lines = read_output(output_path)
    status, verdict, skipped_names = judge(report_path, lines, skip_reason)
    print(verdict)
    print(', '.join(skipped_names))
    print(closing_summary(lines))
    return status


if __name__ == '__main__':
    sys.exit(main())
