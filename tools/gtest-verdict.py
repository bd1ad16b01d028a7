#!/usr/bin/env python3
"""Judges a GoogleTest program's run from its XML report and its printed output.

    gtest-verdict.py REPORT.xml OUTPUT.txt

Exit status 0 when the report is complete and every test it lists passed (or was skipped);
otherwise 1. Prints one line: what the report says, or why it does not count.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def announced_count(output_path):
    """The count of the program's first "Running N tests" line, or None."""
    try:
        with open(output_path, 'rb') as output:
            for raw in output:
                match = re.match(rb'\[==========\] Running (\d+) tests?\b', raw)
                if match:
                    return int(match.group(1))
    except OSError:
        pass
    return None


def main():
    report_path, output_path = sys.argv[1], sys.argv[2]
    try:
        root = ElementTree.parse(report_path).getroot()
    except FileNotFoundError:
        print('no report: the program ended before GoogleTest wrote it')
        return 1
    except (OSError, ElementTree.ParseError) as error:
        print(f'an unreadable report ({error})')
        return 1
    if root.tag != 'testsuites':
        print(f'an unreadable report (its root is <{root.tag}>)')
        return 1

    cases = root.findall('testsuite/testcase')
    ran = [case for case in cases if case.get('status') == 'run']
    failed = [case for case in ran if case.find('failure') is not None or case.find('error') is not None]
    skipped = [case for case in ran if case.get('result') == 'skipped' or case.find('skipped') is not None]
    for attribute in ('failures', 'errors'):
        if int(root.get(attribute, '0')) > 0 and not failed:
            print(f'the report counts {attribute} it does not list')
            return 1
    if failed:
        names = ', '.join(f"{case.get('classname')}.{case.get('name')}" for case in failed[:5])
        more = f' and {len(failed) - 5} more' if len(failed) > 5 else ''
        print(f'the report has {len(failed)} of {len(ran)} tests failed: {names}{more}')
        return 1
    incomplete = [case for case in ran if case.get('result', 'completed') not in ('completed', 'skipped')]
    if incomplete:
        print(f'the report has {len(incomplete)} tests that did not complete')
        return 1
    announced = announced_count(output_path)
    if announced is not None and announced != len(ran):
        print(f'the program announced {announced} tests and the report lists {len(ran)} run')
        return 1
    print(f'the report has all {len(ran)} tests passed' + (f' ({len(skipped)} skipped)' if skipped else ''))
    return 0


if __name__ == '__main__':
    sys.exit(main())
