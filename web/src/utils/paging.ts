// What a list read from the server page by page shares: the table's pager,
// which loads again on a new page (and from page 1 on a new page size), and
// the piece that places a cell's content in the phone cards' template.
import type { PaginationProps } from 'naive-ui'
import { computed, type ComputedRef, type FunctionalComponent, type Ref, type VNodeChild } from 'vue'

export function usePaging(
  page: Ref<number>,
  pageSize: Ref<number>,
  total: Ref<number>,
  sizes: number[],
  prefix: () => string,
  load: () => unknown,
): ComputedRef<PaginationProps> {
  return computed<PaginationProps>(() => ({
    page: page.value,
    pageSize: pageSize.value,
    pageSizes: sizes,
    showSizePicker: true,
    itemCount: total.value,
    prefix,
    onUpdatePage: (p: number) => {
      page.value = p
      void load()
    },
    onUpdatePageSize: (s: number) => {
      pageSize.value = s
      page.value = 1
      void load()
    },
  }))
}

// Places a piece the table and the cards share in the cards' template.
export const Cell: FunctionalComponent<{ node: VNodeChild }> = (props) => props.node
Cell.props = ['node']
