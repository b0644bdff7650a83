import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

// Below this window width the console lays itself out for phones: the menu
// becomes a drawer and the peer list becomes cards. The style sheets use the
// same limit (max-width: 767px).
export const PHONE_WIDTH = 768

export function isPhoneWidth(width: number): boolean {
  return width < PHONE_WIDTH
}

// Whether the window is at phone width now, following its resizes while the
// calling component is mounted.
export function usePhoneWidth(): Ref<boolean> {
  const phone = ref(isPhoneWidth(window.innerWidth))
  const measure = () => {
    phone.value = isPhoneWidth(window.innerWidth)
  }
  onMounted(() => {
    measure()
    window.addEventListener('resize', measure)
  })
  onBeforeUnmount(() => window.removeEventListener('resize', measure))
  return phone
}
