// Base64 (standard alphabet, padded) for the inspector page. The decoder
// hands back the bytes and, since captured traffic is mostly text, the same
// bytes read as UTF-8 with U+FFFD for every malformed sequence.
(function (window) {
  'use strict';

  var ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  var VALUE = {};
  for (var i = 0; i < ALPHABET.length; i++) {
    VALUE[ALPHABET.charAt(i)] = i;
  }

  function decodeBytes(text) {
    text = String(text || '');
    if (text.length % 4 !== 0) {
      throw new Error('base64: length ' + text.length + ' is not a multiple of 4');
    }
    var pad = 0;
    if (text.length > 0 && text.charAt(text.length - 1) === '=') pad++;
    if (text.length > 1 && text.charAt(text.length - 2) === '=') pad++;
    var bytes = new Uint8Array(text.length / 4 * 3 - pad);
    var at = 0;
    for (var i = 0; i < text.length; i += 4) {
      var quad = 0;
      for (var k = 0; k < 4; k++) {
        var c = text.charAt(i + k);
        var v = VALUE[c];
        if (v === undefined) {
          if (c !== '=' || i + 4 !== text.length || k < 4 - pad) {
            throw new Error('base64: illegal character at ' + (i + k));
          }
          v = 0;
        }
        quad = quad << 6 | v;
      }
      bytes[at++] = quad >> 16 & 0xff;
      if (at < bytes.length) bytes[at++] = quad >> 8 & 0xff;
      if (at < bytes.length) bytes[at++] = quad & 0xff;
    }
    return bytes;
  }

  // UTF-8 to a string the way browsers decode it: each maximal invalid
  // subsequence becomes one U+FFFD.
  function utf8Decode(bytes, start, end) {
    start = start || 0;
    end = end === undefined ? bytes.length : Math.min(end, bytes.length);
    var units = [];
    var chunks = [];
    var i = start;
    while (i < end) {
      var b = bytes[i];
      var cp;
      if (b < 0x80) {
        cp = b;
        i++;
      } else {
        var need = 0;
        var lower = 0x80;
        var upper = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
          need = 1;
          cp = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
          need = 2;
          cp = b & 0x0f;
          if (b === 0xe0) lower = 0xa0;
          if (b === 0xed) upper = 0x9f;  // no surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
          need = 3;
          cp = b & 0x07;
          if (b === 0xf0) lower = 0x90;
          if (b === 0xf4) upper = 0x8f;  // nothing above U+10FFFF
        }
        var j = i + 1;
        if (need === 0) {
          cp = 0xfffd;
        } else {
          for (var k = 0; k < need; k++, j++) {
            if (j >= end || bytes[j] < lower || bytes[j] > upper) {
              cp = 0xfffd;
              break;
            }
            cp = cp << 6 | bytes[j] & 0x3f;
            lower = 0x80;
            upper = 0xbf;
          }
        }
        i = j;
      }
      if (cp > 0xffff) {
        cp -= 0x10000;
        units.push(0xd800 | cp >> 10, 0xdc00 | cp & 0x3ff);
      } else {
        units.push(cp);
      }
      if (units.length >= 8192) {
        chunks.push(String.fromCharCode.apply(null, units));
        units = [];
      }
    }
    chunks.push(String.fromCharCode.apply(null, units));
    return chunks.join('');
  }

  function utf8Encode(text) {
    var out = [];
    for (var i = 0; i < text.length; i++) {
      var cp = text.charCodeAt(i);
      if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < text.length) {
        var lo = text.charCodeAt(i + 1);
        if (lo >= 0xdc00 && lo <= 0xdfff) {
          cp = 0x10000 + (cp - 0xd800 << 10) + (lo - 0xdc00);
          i++;
        }
      }
      if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;  // a lone surrogate
      if (cp < 0x80) {
        out.push(cp);
      } else if (cp < 0x800) {
        out.push(0xc0 | cp >> 6, 0x80 | cp & 0x3f);
      } else if (cp < 0x10000) {
        out.push(0xe0 | cp >> 12, 0x80 | cp >> 6 & 0x3f, 0x80 | cp & 0x3f);
      } else {
        out.push(0xf0 | cp >> 18, 0x80 | cp >> 12 & 0x3f, 0x80 | cp >> 6 & 0x3f, 0x80 | cp & 0x3f);
      }
    }
    return out;
  }

  window.Base64 = {
    // A string (taken as UTF-8) or a list of bytes to base64.
    encode: function (input) {
      var bytes = typeof input === 'string' ? utf8Encode(input) : input;
      var out = '';
      for (var i = 0; i < bytes.length; i += 3) {
        var n = bytes.length - i;
        var tri = bytes[i] << 16 | (n > 1 ? bytes[i + 1] << 8 : 0) | (n > 2 ? bytes[i + 2] : 0);
        out += ALPHABET.charAt(tri >> 18 & 63) + ALPHABET.charAt(tri >> 12 & 63) +
          (n > 1 ? ALPHABET.charAt(tri >> 6 & 63) : '=') + (n > 2 ? ALPHABET.charAt(tri & 63) : '=');
      }
      return out;
    },
    // Base64 to {bytes: Uint8Array, text: the bytes read as UTF-8}.
    // Throws on text that is not padded standard base64.
    decode: function (text) {
      var bytes = decodeBytes(text);
      return { bytes: bytes, text: utf8Decode(bytes) };
    },
    utf8Decode: utf8Decode
  };
})(window);
