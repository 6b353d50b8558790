#!/usr/bin/env python3
"""Which of two transfer failures an operation keeps, written from the eleven rules alone.

    failure_choice.py LIMIT

prints one line "current incoming kept" for every pair of values below LIMIT.
"""
import sys

IN_PAGE_ERROR, NEEDS_REPAIR, DISK_FULL, ACCESS_DENIED, PATH_CONFLICT = 24, 11, 10, 25, 26
CDN_HOSTS_EXHAUSTED, MISSING_ENCRYPTION_KEY, CRITICAL_FAILURE = 17, 13, 23
UNKNOWN_FAILURE, CANCELLED = 1, 2


def keep(current, incoming):
    for ranked in (IN_PAGE_ERROR, NEEDS_REPAIR, DISK_FULL, ACCESS_DENIED, PATH_CONFLICT, CDN_HOSTS_EXHAUSTED,
                   MISSING_ENCRYPTION_KEY, CRITICAL_FAILURE, UNKNOWN_FAILURE):
        if ranked in (current, incoming):
            return ranked
    if current == CANCELLED:
        return CANCELLED
    return incoming


def main():
    limit = int(sys.argv[1])
    for current in range(limit):
        for incoming in range(limit):
            print(current, incoming, keep(current, incoming))


if __name__ == "__main__":
    main()
