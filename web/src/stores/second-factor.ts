// The signed-in administrator's second factor, as the server last told it:
// read by the layout (for the notice after a credential reset) and by the
// second-factor page, which changes it.
import { reactive } from 'vue'
import { api, type TotpStatus } from '../api'

export const secondFactor = reactive({ status: null as TotpStatus | null })

// Reads the state again. Returns it, or null when the call failed (a quiet
// call shows nothing; otherwise the client has shown why).
export async function loadSecondFactor(quiet = false): Promise<TotpStatus | null> {
  try {
    const status = await api.totpStatus(quiet)
    secondFactor.status = status
    return status
  } catch {
    return null
  }
}

export function forgetSecondFactor(): void {
  secondFactor.status = null
}
