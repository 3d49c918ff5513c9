// The page's rupee formatting, on its own: the books proof's totals come
// from the server as text with two decimals and are shown grouped the
// Indian way, to the paisa, without going through a float.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { rupees } from '../../src/ui/page/books.js';

test('totals are Indian rupees to the paisa, grouped in thousands, lakhs and crores', () => {
  const cases = [
    ['0.00', '₹0.00'],
    ['5.50', '₹5.50'],
    ['999.99', '₹999.99'],
    ['1000.00', '₹1,000.00'],
    ['123456.78', '₹1,23,456.78'],
    ['12345678.90', '₹1,23,45,678.90'],
    // Beyond what a double holds exactly: the digits stay as they came.
    ['9007199254740993.01', '₹9,00,71,99,25,47,40,993.01'],
    ['-100000.05', '-₹1,00,000.05'],
    ['-0.00', '₹0.00'],
    ['007.10', '₹7.10'],
    // Not the server's form: shown as it came.
    ['12.5', '12.5'],
    ['1,000.00', '1,000.00'],
    [undefined, ''],
  ];
  for (const [text, want] of cases) assert.equal(rupees(text), want, String(text));
});
