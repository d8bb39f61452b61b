#!/usr/bin/env python3
# Prints the body of index/search/fold.cpp's table: for each letter or digit
# outside ASCII that the search index folds (to lower case without accents,
# fullwidth forms to ASCII) or that is upper case, "{code point, folded, upper}".
# Run it again only to follow a newer Unicode version.
import unicodedata

RANGES = [(0xC0, 0x250), (0x370, 0x530), (0x1E00, 0x2000),
          (0xFF10, 0xFF1A), (0xFF21, 0xFF3B), (0xFF41, 0xFF5B)]


def fold(c):
    if 0xFF10 <= ord(c) < 0xFF5B:
        return unicodedata.normalize('NFKC', c).lower()
    base = ''.join(ch for ch in unicodedata.normalize('NFD', c)
                   if unicodedata.category(ch) != 'Mn').lower()
    if len(base) == 1:
        return base
    return c.lower() if len(c.lower()) == 1 else c


rows = []
for first, end in RANGES:
    for cp in range(first, end):
        c = chr(cp)
        if unicodedata.category(c)[0] not in 'LN':
            continue
        folded, upper = ord(fold(c)), c.isupper()
        if folded != cp or upper:
            rows.append('{0x%04X, 0x%04X, %d}' % (cp, folded, upper))
for i in range(0, len(rows), 4):
    print('    ' + ', '.join(rows[i:i + 4]) + ',')
