// A chart.js chart's life in a component: drawn once the canvas is mounted,
// drawn afresh when what it shows changes, freed with the component.
import { Chart, type ChartConfiguration, type ChartType } from 'chart.js'
import { onBeforeUnmount, onMounted, watch, type Ref, type WatchSource } from 'vue'

export function useChart<T extends ChartType>(
  canvas: Ref<HTMLCanvasElement | null>,
  config: () => ChartConfiguration<T>,
  sources: WatchSource[],
): void {
  let chart: Chart<T> | null = null
  onMounted(() => {
    if (canvas.value) chart = new Chart(canvas.value, config())
  })
  watch(sources, () => {
    if (!chart) return
    chart.destroy()
    chart = canvas.value ? new Chart(canvas.value, config()) : null
  })
  onBeforeUnmount(() => chart?.destroy())
}

// The grid's and the labels' colours of a chart on a light or a dark page.
export function chartColors(dark: boolean): { grid: string; text: string } {
  return dark
    ? { grid: 'rgba(255,255,255,0.08)', text: 'rgba(255,255,255,0.7)' }
    : { grid: 'rgba(0,0,0,0.06)', text: 'rgba(0,0,0,0.65)' }
}
