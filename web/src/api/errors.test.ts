import { describe, expect, it } from 'vitest'
import { describeFailure, fieldErrorMap, formFailure, translateItem, type Translator } from './errors'

// A dictionary small enough to read: two codes and one field label.
const dict: Record<string, string> = {
  'error.code.required': '{field}: required',
  'error.code.max': 'at most {max}',
  'error.field.name': 'Name',
  'error.unknown': 'failed',
}
const tr: Translator = {
  te: (key) => key in dict,
  t: (key, params) => (dict[key] ?? key).replace(/\{(\w+)\}/g, (_, k) => String(params?.[k] ?? '')),
}

describe('translateItem', () => {
  it('translates a known code with its params and the field label', () => {
    expect(translateItem(tr, { code: 'required', field: 'name', message: 'поле "name" обязательно' })).toBe('Name: required')
    expect(translateItem(tr, { code: 'max', field: 'numLine', message: 'x', params: { max: '300' } })).toBe('at most 300')
  })

  it('shows the server text for an unknown code', () => {
    expect(translateItem(tr, { code: 'brand_new', message: 'server text' })).toBe('server text')
  })
})

describe('describeFailure', () => {
  it.each([
    {
      name: 'an item without a field stands alone',
      envelope: {
        message: 'm',
        errors: [
          { code: 'max', field: 'numLine', message: 'x', params: { max: '3' } },
          { code: 'brand_new', message: 'general' },
        ],
      },
      text: 'general',
    },
    {
      name: 'field items are labelled and joined',
      envelope: {
        message: 'm',
        errors: [
          { code: 'required', field: 'name', message: 'x' },
          { code: 'max', field: 'numLine', message: 'x', params: { max: '300' } },
        ],
      },
      text: 'Name: Name: required; numLine: at most 300',
    },
    { name: 'no items: the envelope message', envelope: { message: 'system error' }, text: 'system error' },
    { name: 'nothing at all', envelope: { message: '' }, text: 'failed' },
  ])('$name', ({ envelope, text }) => {
    expect(describeFailure(tr, envelope)).toBe(text)
  })
})

describe('fieldErrorMap', () => {
  it('keeps the first error of each field and leaves general items out', () => {
    const map = fieldErrorMap(tr, [
      { code: 'required', field: 'name', message: 'x' },
      { code: 'max', field: 'name', message: 'second' },
      { code: 'other', message: 'general' },
    ])
    expect(map).toEqual({ name: 'Name: required' })
  })
})

describe('formFailure', () => {
  const fields = ['username', 'pass']
  it.each([
    ['a field error stays beside its field', [{ code: 'x', field: 'pass', message: 'bad pass' }], { pass: 'bad pass' }, ''],
    ['an item without a field goes above the form', [{ code: 'x', message: 'locked' }, { code: 'y', field: 'pass', message: 'p' }], { pass: 'p' }, 'locked'],
    ['no items: the envelope message', [], {}, 'envelope text'],
    ['only errors of other fields: the envelope message', [{ code: 'x', field: 'other', message: 'o' }], { other: 'o' }, 'envelope text'],
  ])('%s', (_name, errors, byField, general) => {
    expect(formFailure(tr, { errors, message: 'envelope text' }, fields)).toEqual({ byField, general })
  })
})
