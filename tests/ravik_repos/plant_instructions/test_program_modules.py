import contextlib
import io
import os
import unittest

import plant_app_harness as harness


class ProgramModulesTest(harness.FakeOllamaTestCase):
    def load_both(self):
        return [harness.load_program(self.sandbox.app / name) for name in harness.PROGRAMS]

    def test_loading_the_programs_does_nothing(self):
        workdir = self.sandbox.new_workdir()
        output, errors = io.StringIO(), io.StringIO()
        previous = os.getcwd()
        os.chdir(workdir)
        try:
            with contextlib.redirect_stdout(output), contextlib.redirect_stderr(errors):
                self.load_both()
        finally:
            os.chdir(previous)

        self.assertEqual((output.getvalue(), errors.getvalue()), ("", ""))
        self.assertEqual(list(workdir.iterdir()), [])
        self.assertEqual(sorted(path.name for path in self.sandbox.app.iterdir()
                                if path.name != "__pycache__"), sorted(harness.PROGRAMS))
        self.assertEqual(self.ollama.calls(), [])

    def test_both_programs_name_instruction_files_alike(self):
        cases = [
            ("Aloe Vera", "aloe_vera"),
            ("St. John's Wort", "st__john_s_wort"),
            ("Snake-Plant_2", "snake-plant_2"),
            ("a  b\tc", "a__b_c"),
            ("Café", "caf_"),
            ("ÆBLE", "_ble"),
            ("Straße", "stra_e"),
            # Full lower-casing: one capital can become two characters, or an ASCII letter.
            ("İris", "i_ris"),
            ("\u212Aiwi", "kiwi"),
            ("Ω 🌵 日本", "______"),
            ("", ""),
        ]
        advisor, benchmark = self.load_both()
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(advisor.sanitize_filename(name), expected)
                self.assertEqual(benchmark.sanitize_filename(name), expected)


if __name__ == "__main__":
    unittest.main()
