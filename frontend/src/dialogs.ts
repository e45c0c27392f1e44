// Promise-based dialogs shown by <DialogHost>: ask and wait for the answer.
import { reactive, markRaw, type Component } from 'vue'

export interface DialogButton {
  label: string
  value: string
  kind?: 'primary' | 'danger'
}

export interface DialogRequest {
  id: number
  title: string
  message?: string
  input?: { label: string; value: string; selectStem?: boolean }
  buttons: DialogButton[]
  component?: Component
  props?: Record<string, unknown>
  resolve: (v: { button: string; input: string; data?: unknown }) => void
}

export const dialogs = reactive({ stack: [] as DialogRequest[] })
let next = 1

export function openDialog(req: Omit<DialogRequest, 'id' | 'resolve'>): Promise<{ button: string; input: string; data?: unknown }> {
  return new Promise((resolve) => {
    const entry = { ...req, id: next++, resolve } as DialogRequest
    if (entry.component) entry.component = markRaw(entry.component)
    dialogs.stack.push(entry)
  })
}

export function closeDialog(id: number, button: string, input = '', data?: unknown): void {
  const i = dialogs.stack.findIndex((d) => d.id === id)
  if (i < 0) return
  const [d] = dialogs.stack.splice(i, 1)
  d.resolve({ button, input, data })
}

export async function confirmDialog(title: string, message: string, ok: string, cancel: string, danger = false): Promise<boolean> {
  const r = await openDialog({ title, message, buttons: [{ label: cancel, value: 'cancel' }, { label: ok, value: 'ok', kind: danger ? 'danger' : 'primary' }] })
  return r.button === 'ok'
}

export async function promptDialog(title: string, label: string, value: string, ok: string, cancel: string, selectStem = false): Promise<string | null> {
  const r = await openDialog({ title, input: { label, value, selectStem }, buttons: [{ label: cancel, value: 'cancel' }, { label: ok, value: 'ok', kind: 'primary' }] })
  return r.button === 'ok' ? r.input : null
}
