// Texts cut to a length counted in UTF-16 code units, as the page's text fields count.

/**
 * At most `n` UTF-16 units of `s`, never ending in the first half of a surrogate pair:
 * a lone half is not text, and the core refuses a message that carries one.
 */
export function cut_utf16(s: string, n: number): string {
  if (s.length <= n) return s;
  const end = n > 0 && is_high_surrogate(s.charCodeAt(n - 1)) ? n - 1 : Math.max(0, n);
  return s.slice(0, end);
}

const is_high_surrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
