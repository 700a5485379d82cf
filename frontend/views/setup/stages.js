// The setup run's stages in order, filled in from the program's stage table
// when the page is built: each its word, label, waiting text and the guided
// step it belongs to. The rollback, last, runs only after a failure.
export const SETUP_STAGES = JSON.parse(`@HELMWISE_SETUP_STAGES@`);
