// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isValidPassword } from './password';

describe('the password rule', () => {
  it.each([
    ['abc12345', true],
    ['Secret123', true],
    ['密码abc1234', true],
    ['abc1234', false],
    ['abcdefgh', false],
    ['12345678', false],
    ['', false],
  ])('%j → %s', (text, valid) => {
    expect(isValidPassword(text)).toBe(valid);
  });
});
